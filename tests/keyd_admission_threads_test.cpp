// The parts the TLS threads share, from several threads at once: the table of sources of
// verified handshakes and the records of exchanges count every call once and keep their bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "exchange_records.h"
#include "source_memory.h"
#include "support/keyd_process.h"
#include "support/threads_at_once.h"

namespace {

// Two tests each let eight threads make 2000 calls apiece on one shared object, then check it once
// runAtOnce returns. Atomic counters gather what the calls returned, so the tallies themselves add
// no race.
constexpr int kThreads = 8;
constexpr int kCallsEach = 2000;

TEST(KeydAdmissionThreads, TheSourceTableKeepsItsBoundUnderThreadsAtOnce)
{
    rsakeyd::SourceMemory sources(64, std::chrono::hours(1));
    // One fixed time for every call, so no source ages out and only the bound can remove one.
    const auto now = rsakeyd::SourceMemory::Clock::now();
    std::atomic<int> seen{0};
    rsaapi_test::runAtOnce(kThreads, [&](int thread) {
        for (int i = 0; i < kCallsEach; ++i) {
            // Each thread cycles through 100 addresses of its own: 800 distinct sources compete
            // for 64 places.
            const std::string source =
                "10." + std::to_string(thread) + ".0." + std::to_string(i % 100);
            sources.remember(source, now);
            seen.fetch_add(sources.remembers(source, now) ? 1 : 0);
        }
    });
    EXPECT_EQ(sources.size(now), 64u);
    // No exact count can be expected, since other threads may push a source out between its
    // remember and remembers.
    EXPECT_GT(seen.load(), 0);
}

TEST(KeydAdmissionThreads, TheExchangeRecordsCountEveryExchangeOnceUnderThreadsAtOnce)
{
    rsakeyd::ExchangeRecords records(100, std::chrono::hours(1), 16);
    std::atomic<int> written{0};
    rsaapi_test::runAtOnce(kThreads, [&](int thread) {
        for (int i = 0; i < kCallsEach; ++i) {
            written.fetch_add(records.note("uid " + std::to_string(thread), "key sent",
                                           rsakeyd::ExchangeRecords::Clock::now(),
                                           rsakeyd::ExchangeRecords::WallClock::now())
                                  ? 1
                                  : 0);
        }
    });
    std::string log;
    for (const std::string& line : records.take(rsakeyd::ExchangeRecords::Clock::now(), true)) {
        log += line + "\n";
    }
    EXPECT_EQ(written.load(), 100);
    // With 100 exchanges written singly, the summary lines must account for the other 15900 of
    // 16000; a lost or doubled count breaks the sum.
    EXPECT_EQ(rsaapi_test::summedCounts(log, "exchanges: ", " of ") + written.load(),
              kThreads * kCallsEach)
        << log;
}

}  // namespace
