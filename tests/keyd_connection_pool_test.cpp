// The key server's admission of TLS connections in their handshake, and the summary of records
// in a burst, checked alone: the decision for each count, and what a summary says and when.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "connection_pool.h"
#include "record_summary.h"

namespace {

using rsakeyd::RecordSummary;
using rsakeyd::StartupAdmission;
using rsakeyd::StartupLimits;
using rsakeyd::StartupVerdict;

TEST(KeydStartupAdmission, RefusesBySourceThenByPoolThenEarlyAsThePoolFills)
{
    // held is the number of handshakes in the whole pool and draw a number on a scale of 0 to 100.
    // Both are handed to judge(), so the test needs no source of chance. A draw strictly below the
    // current percentage is refused: at 30%, 29.9 is turned away and 30.0 gets in.
    struct Case {
        const char* what;
        int fromSource;  // already held from 127.0.0.2
        std::size_t held;
        double draw;
        StartupVerdict verdict;
    };
    // 10:30:20 per source 5: 30% refused at 10, 65% at 15, all at 20.
    const Case cases[] = {
        {"an empty pool", 0, 0, 0.0, StartupVerdict::admit},
        {"below START, the lowest draw", 0, 9, 0.0, StartupVerdict::admit},
        {"at START, a draw under RATE", 0, 10, 29.9, StartupVerdict::refusedEarly},
        {"at START, a draw at RATE", 0, 10, 30.0, StartupVerdict::admit},
        {"half way, a draw under 65", 0, 15, 64.9, StartupVerdict::refusedEarly},
        {"half way, a draw at 65", 0, 15, 65.0, StartupVerdict::admit},
        {"one short of FULL, the highest draw", 0, 19, 99.9, StartupVerdict::admit},
        {"at FULL", 0, 20, 99.9, StartupVerdict::poolFull},
        {"the source at its bound", 5, 5, 99.9, StartupVerdict::sourceFull},
        {"the source one below its bound", 4, 4, 99.9, StartupVerdict::admit},
        {"the source at its bound in a full pool", 5, 20, 99.9, StartupVerdict::sourceFull},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        // A new object for each case, or sources entered for one case would still count in the
        // next. The limits are START, RATE, FULL and the bound per source. From START to FULL the
        // percentage rises in a straight line: at 15 held it is 30 + 70 * 5 / 10 = 65, and at 19
        // it is 93, which a draw of 99.9 still passes.
        StartupAdmission admission(StartupLimits{10, 30, 20, 5});
        // entered() builds up the source's own count; the pool's total reaches judge() separately,
        // through held.
        for (int i = 0; i < each.fromSource; ++i) {
            admission.entered("127.0.0.2");
        }
        EXPECT_EQ(admission.judge("127.0.0.2", each.held, each.draw), each.verdict);
        // Another source is judged on the pool alone.
        const StartupVerdict other = admission.judge("127.0.0.1", each.held, each.draw);
        EXPECT_NE(other, StartupVerdict::sourceFull);
    }
}

TEST(KeydStartupAdmission, ASourceThatLeavesMakesRoomForItselfOnly)
{
    // START is 100 and the pool is given as 3 or 2, so early refusal is out of play even with the
    // lowest draw, and the bound of 2 per source decides alone.
    StartupAdmission admission(StartupLimits{100, 30, 200, 2});
    admission.entered("127.0.0.2");
    admission.entered("127.0.0.2");
    admission.entered("127.0.0.1");
    EXPECT_EQ(admission.judge("127.0.0.2", 3, 0.0), StartupVerdict::sourceFull);
    EXPECT_EQ(admission.judge("127.0.0.1", 3, 0.0), StartupVerdict::admit);
    admission.left("127.0.0.2");
    EXPECT_EQ(admission.fromSource("127.0.0.2"), 1);
    // One departure took the count from 2 to 1, below the bound, so the same source is let in
    // again.
    EXPECT_EQ(admission.judge("127.0.0.2", 2, 0.0), StartupVerdict::admit);
    admission.left("127.0.0.1");
    admission.left("127.0.0.1");  // once more than it entered: no count below none
    EXPECT_EQ(admission.fromSource("127.0.0.1"), 0);
}

TEST(KeydStartupAdmission, ASourceIsTheIpv4AddressOrTheIpv6Slash64)
{
    struct Case {
        int family;
        const char* address;
        const char* source;
    };
    // Two IPv6 addresses that differ only in their last 64 bits share one source and so one count.
    // The first 64 bits of ::1 are zero, which gives ::/64.
    const Case cases[] = {
        {AF_INET, "192.0.2.7", "192.0.2.7"},
        {AF_INET, "127.0.0.2", "127.0.0.2"},
        {AF_INET6, "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {AF_INET6, "2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {AF_INET6, "2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {AF_INET6, "::1", "::/64"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.address);
        // sockaddr_storage has the size and alignment for either family; zeroing it also leaves
        // the port at 0.
        sockaddr_storage storage{};
        storage.ss_family = static_cast<sa_family_t>(each.family);
        // inet_pton() writes a bare address, so it needs the address field inside the family's own
        // structure, not the start of the storage.
        void* where =
            each.family == AF_INET
                ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&storage)->sin_addr)
                : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr);
        // 1 is the only success value of inet_pton(), so a mistyped address in the table stops the
        // test here.
        ASSERT_EQ(::inet_pton(each.family, each.address, where), 1);
        EXPECT_EQ(rsakeyd::sourceOfAddress(reinterpret_cast<const sockaddr*>(&storage)),
                  each.source);
    }
    // A Unix socket has no IP address to group by, so it gets a fixed source text.
    sockaddr_storage local{};
    local.ss_family = AF_UNIX;
    EXPECT_EQ(rsakeyd::sourceOfAddress(reinterpret_cast<const sockaddr*>(&local)), "?");
}

class KeydRecordSummary : public ::testing::Test {
protected:
    static constexpr auto kWindow = std::chrono::seconds(1);
    // Read once per test object. The times in a test are offsets from it, so windows pass without
    // any sleeping.
    const RecordSummary::Clock::time_point start = RecordSummary::Clock::now();
    RecordSummary::Clock::time_point at(int milliseconds) const
    {
        return start + std::chrono::milliseconds(milliseconds);
    }
};

TEST_F(KeydRecordSummary, WritesTheFirstEachWindowAndSummarisesTheRestByReasonAndSource)
{
    // Two records a window may be written as they come; the rest are counted. note() returns true
    // when the record is to be written and false when it was held back.
    RecordSummary summary("connections ended", 2, kWindow);
    EXPECT_TRUE(summary.note("127.0.0.1", "dropped", at(0)));
    EXPECT_TRUE(summary.note("127.0.0.2", "dropped", at(1)));
    EXPECT_FALSE(summary.holding());
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(summary.note("127.0.0.2", "cut", at(10 + i)));
    }
    EXPECT_FALSE(summary.note("127.0.0.3", "dropped", at(20)));
    EXPECT_TRUE(summary.holding());
    // The window runs from its first record at 0, not from the latest one at 20.
    EXPECT_EQ(summary.windowEnd(), at(1000));

    EXPECT_EQ(summary.takeDue(at(999)), "") << "not before the window ends";
    // The six are the five cut and the one dropped that were held back; the two already written
    // are left out. Both lists put the larger count first.
    EXPECT_EQ(summary.takeDue(at(1000)),
              "summary: 6 more connections ended in the last 1.0 s (cut: 5; dropped: 1); most "
              "from 127.0.0.2 (5), 127.0.0.3 (1)");
    EXPECT_FALSE(summary.holding());
    EXPECT_EQ(summary.takeDue(at(3000)), "") << "said once";

    // The next window writes its first ones again.
    EXPECT_TRUE(summary.note("127.0.0.2", "cut", at(3000)));
}

// Each window's summary counts that window's records alone: what an earlier window held back,
// by reason or by source, is not carried into the next one's.
TEST_F(KeydRecordSummary, EachWindowsSummaryCountsOnlyItsOwnRecords)
{
    RecordSummary summary("refusals", 1, kWindow);
    EXPECT_TRUE(summary.note("127.0.0.2", "full", at(0)));
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(summary.note("127.0.0.2", "full", at(10 + i)));
    }
    EXPECT_FALSE(summary.note("127.0.0.3", "early", at(20)));
    EXPECT_EQ(summary.takeDue(at(1000)),
              "summary: 4 more refusals in the last 1.0 s (full: 3; early: 1); most from "
              "127.0.0.2 (3), 127.0.0.3 (1)");

    // The earlier window has been taken, so this record opens a new one at 1500, and its summary
    // at 2500 again covers 1.0 s.
    EXPECT_TRUE(summary.note("127.0.0.4", "early", at(1500)));
    EXPECT_FALSE(summary.note("127.0.0.4", "early", at(1510)));
    EXPECT_FALSE(summary.note("127.0.0.5", "source full", at(1520)));
    EXPECT_EQ(summary.takeDue(at(2500)),
              "summary: 2 more refusals in the last 1.0 s (early: 1; source full: 1); most from "
              "127.0.0.4 (1), 127.0.0.5 (1)");
}

TEST_F(KeydRecordSummary, NamesTheSourcesWithTheMostAndCountsBeyondItsBoundAsOthers)
{
    // An allowance of 0 holds back even the first record, so the total equals the number of note()
    // calls.
    RecordSummary summary("refusals", 0, kWindow);
    for (int i = 0; i < 7; ++i) {
        EXPECT_FALSE(summary.note("192.0.2.9", "full", at(0)));
    }
    for (int source = 0; source < 300; ++source) {
        EXPECT_FALSE(summary.note("10.0.0." + std::to_string(source), "full", at(1)));
    }
    for (int i = 0; i < 3; ++i) {
        summary.note("10.0.0.5", "full", at(2));
    }
    // takeAll() does not wait for the window to end, so the text gives the 0.5 s passed so far.
    // The total is 7 + 300 + 3 = 310.
    const std::string text = summary.takeAll(at(500));
    // rfind() from position 0 tests for a prefix. The sources after the second are tied at 1, so
    // the check leaves open which of them are named.
    EXPECT_EQ(text.rfind("summary: 310 more refusals in the last 0.5 s (full: 310); most from "
                         "192.0.2.9 (7), 10.0.0.5 (4), ",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.substr(text.size() - 5), ", ...") << text;
    EXPECT_EQ(summary.takeAll(at(600)), "") << "nothing held any more";
}

TEST_F(KeydRecordSummary, AQuietWindowEndsWithoutASummary)
{
    // Three are allowed and one comes, so nothing is held back and both ways of taking a summary
    // give an empty string.
    RecordSummary summary("connections ended", 3, kWindow);
    EXPECT_TRUE(summary.note("127.0.0.1", "dropped", at(0)));
    EXPECT_EQ(summary.takeDue(at(2000)), "");
    EXPECT_EQ(summary.takeAll(at(2000)), "");
    // A new window, with its own allowance of records.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(summary.note("127.0.0.1", "dropped", at(2500 + i)));
    }
    // The fourth record of the window opened at 2500 is past the allowance of 3.
    EXPECT_FALSE(summary.note("127.0.0.1", "dropped", at(2510)));
}

}  // namespace
