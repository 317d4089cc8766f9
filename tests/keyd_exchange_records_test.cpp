// The records of exchanges under load, checked alone with a clock the test holds: one record
// each up to the rate, then one a window per peer and outcome with its count and its first and
// last time; the peer as its holder, without pid or port.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "exchange_records.h"
#include "record_writer.h"
#include "support/keyd_process.h"

namespace {

using rsakeyd::ExchangeRecords;
using std::chrono::milliseconds;

// There are two clocks: this one decides when a window is over, and the wall clock supplies the
// times printed in a record. The tests move both by the same milliseconds.
const ExchangeRecords::Clock::time_point kStart = ExchangeRecords::Clock::now();
const ExchangeRecords::WallClock::time_point kWall = ExchangeRecords::WallClock::now();

ExchangeRecords::Clock::time_point at(int ms)
{
    return kStart + milliseconds(ms);
}
ExchangeRecords::WallClock::time_point wallAt(int ms)
{
    return kWall + milliseconds(ms);
}

TEST(KeydExchangeRecords, WritesEachUpToTheRateThenOneRecordPerPeerAndOutcomeWithItsCount)
{
    // Three exchanges in a window of 1000 ms get a record each; the last argument bounds how many
    // groups are counted apart.
    ExchangeRecords records(3, milliseconds(1000), 8);
    const std::string alice = "uid 1000 (alice) gid 1000 (alice)";
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(records.note(alice, "key sent", at(i), wallAt(i)));
    }
    EXPECT_FALSE(records.holding());
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(records.note(alice, "key sent", at(10 + i), wallAt(10 + i)));
    }
    // The peer is the same but the outcome differs, so this one is counted apart from the five and
    // yields a line of its own.
    EXPECT_FALSE(records.note(alice, "refused: command not served", at(20), wallAt(20)));
    EXPECT_TRUE(records.holding());
    EXPECT_TRUE(records.take(at(999), false).empty()) << "not before the second is over";
    // With false, take() hands out only what is due; with true, as in the next test, it also
    // empties a window still running.
    const std::vector<std::string> due = records.take(at(1000), false);
    ASSERT_EQ(due.size(), 2u);
    // The count and the two times cover the exchanges held back, at 10 to 14 ms; the three written
    // singly are in neither.
    EXPECT_EQ(due[0], "exchanges: 5 of peer " + alice + ", key sent, from " +
                          rsakeyd::recordTimestamp(wallAt(10)) + " to " +
                          rsakeyd::recordTimestamp(wallAt(14)) +
                          " (counted beyond 3 records a second)");
    EXPECT_EQ(due[1].rfind("exchanges: 1 of peer " + alice + ", refused: command not served, from ",
                           0),
              0u)
        << due[1];
    EXPECT_FALSE(records.holding());
    EXPECT_TRUE(records.take(at(3000), false).empty()) << "said once";
    // The next second writes its first ones again.
    EXPECT_TRUE(records.note(alice, "key sent", at(3000), wallAt(3000)));
}

TEST(KeydExchangeRecords, CountsPeersBeyondItsBoundTogetherAndEveryExchangeOnce)
{
    ExchangeRecords records(10, milliseconds(1000), 4);
    int written = 0;
    // i / 2 keeps the 1000 notes within 0 to 499 ms, so they share one window and just 10 are
    // written. i % 50 gives 50 peers and i % 3 two outcomes, far more pairs than the bound of 4.
    for (int i = 0; i < 1000; ++i) {
        written += records.note("10.0.0." + std::to_string(i % 50), i % 3 ? "key sent" : "refused",
                                at(i / 2), wallAt(i / 2))
                       ? 1
                       : 0;
    }
    const std::vector<std::string> all = records.take(at(600), true);
    EXPECT_EQ(written, 10);
    EXPECT_LE(all.size(), 4u + 2u) << "the bound, and the other peers by outcome";
    std::string log;
    for (const std::string& line : all) {
        log += line + "\n";
    }
    // The counts in the lines plus the 10 written must make 1000, so an exchange lost or counted
    // twice at the bound shows here.
    EXPECT_EQ(rsaapi_test::summedCounts(log, "exchanges: ", " of ") + written, 1000) << log;
    EXPECT_NE(log.find("of other peers"), std::string::npos) << log;
}

TEST(KeydExchangeRecords, APeerIsItsHolderWithoutPidOrPort)
{
    // A pid or port differs between connections of one client, and keeping it would split that
    // client's count over many records. The supplementary gid after the pid stays, the brackets of
    // an IPv6 address go with its port, and text with neither is unchanged.
    struct Case {
        const char* described;
        const char* holder;
    } const cases[] = {
        {"uid 1000 (alice) gid 1000 (alice) pid 4242", "uid 1000 (alice) gid 1000 (alice)"},
        {"uid 1000 (alice) gid 1000 (alice) pid 4242 in supplementary gid 995 (rsaapi)",
         "uid 1000 (alice) gid 1000 (alice) in supplementary gid 995 (rsaapi)"},
        {"127.0.0.1:40312 subject CN=app1", "127.0.0.1 subject CN=app1"},
        {"[2001:db8::7]:40312 subject none", "2001:db8::7 subject none"},
        {"unknown", "unknown"},
    };
    for (const Case& each : cases) {
        EXPECT_EQ(rsakeyd::peerHolder(each.described), each.holder);
    }
}

}  // namespace
