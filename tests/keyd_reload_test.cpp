// rsakeyd's reload on SIGHUP runs beside the serving threads: a storm of SIGHUPs coalesces into
// a few reloads while every Unix client is served within its timeout, and SIGTERM ends the server
// within its second even while a large key is being read. Real server processes.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/keyd_client.h"
#include "support/keyd_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using rsaapi_test::KeydProcess;

// What a Unix client of these tests waits for its answer: the timeout of a library call.
constexpr auto kClientTimeout = std::chrono::seconds(1);
// The stop's promise, and what a loaded machine may add to the end of the process.
constexpr auto kStopPromise = std::chrono::seconds(1);
constexpr auto kStopMargin = std::chrono::milliseconds(500);

class KeydReload : public ::testing::Test {
protected:
    std::vector<std::string> arguments() const
    {
        return {"--key",       keyFile,
                "--listen",    "unix:" + socketPath,
                "--allow-uid", std::to_string(::getuid())};
    }

    rsaapi_test::ScratchDir dir;
    const std::string keyFile = rsaapi_test::copyKey(dir, "key_2048.pem", "key.pem");
    const std::string socketPath = dir.file("keyd.sock");
};

// 50 SIGHUPs a second for 3 s, the key file an 8192-bit key whose check takes seconds: every
// fetch meanwhile is answered within its timeout, and the SIGHUPs during a reload make one more
// after it, so the reloads are far fewer than the signals.
TEST_F(KeydReload, StormOfSighupsCoalescesAndEveryUnixFetchIsServed)
{
    constexpr int kSignals = 150;
    KeydProcess server(dir, arguments());
    ASSERT_TRUE(server.started()) << server.log();
    rsaapi_test::writeFile(
        keyFile, rsaapi_test::readFile(rsaapi_test::copyKey(dir, "key_8192.pem", "large.pem")));

    std::atomic<bool> storming{true};
    std::thread storm([&] {
        for (int i = 0; i < kSignals; ++i) {
            server.signal(SIGHUP);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        storming.store(false);
    });
    int fetches = 0;
    int answered = 0;
    std::string problems;
    while (storming.load()) {
        const rsaapi_test::KeyFetch got = rsaapi_test::fetchKey(socketPath, kClientTimeout);
        ++fetches;
        if (got.answered && got.hasKey) {
            ++answered;
        } else {
            problems += got.problem + "\n";
        }
    }
    storm.join();
    EXPECT_GT(fetches, 10);
    EXPECT_EQ(answered, fetches) << problems;

    // The last reload ends before the stop, so that the records are whole.
    ASSERT_TRUE(server.awaitLog("reloaded the key file on SIGHUP", std::chrono::seconds(30)))
        << server.log();
    const auto settled = Clock::now() + std::chrono::seconds(30);
    while (rsaapi_test::occurrences(server.log(), "reloading the files on SIGHUP") >
               rsaapi_test::occurrences(server.log(), "reloaded the key file on SIGHUP") &&
           Clock::now() < settled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(server.stop(), 0);
    const std::string log = server.log();
    const int reloads = rsaapi_test::occurrences(log, "reloaded the key file on SIGHUP");
    EXPECT_GE(reloads, 1) << log;
    EXPECT_LT(reloads, kSignals) << log;
    EXPECT_EQ(rsaapi_test::occurrences(log, "reloading the files on SIGHUP"), reloads) << log;
    EXPECT_GE(rsaapi_test::occurrences(log, " SIGHUPs that came during the last reload"), 1)
        << "no reload was asked for during another: " << log;
}

// An 8192-bit key takes seconds to check: SIGTERM during its reload ends the server within the
// stop's second, without waiting for the reload, which never takes effect.
TEST_F(KeydReload, SigtermDuringTheReloadOfALargeKeyEndsTheServerWithinASecond)
{
    KeydProcess server(dir, arguments());
    ASSERT_TRUE(server.started()) << server.log();
    rsaapi_test::writeFile(
        keyFile, rsaapi_test::readFile(rsaapi_test::copyKey(dir, "key_8192.pem", "large.pem")));
    server.signal(SIGHUP);
    ASSERT_TRUE(server.awaitLog("reloading the files on SIGHUP", rsaapi_test::kServedBound))
        << server.log();
    // Still served while the reload runs, with the old key.
    const rsaapi_test::KeyFetch during = rsaapi_test::fetchKey(socketPath, kClientTimeout);
    EXPECT_TRUE(during.answered && during.hasKey) << during.problem;

    const Clock::time_point asked = Clock::now();
    EXPECT_EQ(server.stop(), 0);
    const auto took = Clock::now() - asked;
    EXPECT_LT(took, kStopPromise + kStopMargin)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const std::string log = server.log();
    EXPECT_EQ(rsaapi_test::occurrences(log, "reloaded the key file"), 0)
        << "the reload was waited for: " << log;
    EXPECT_FALSE(rsaapi_test::exists(socketPath));
}

}  // namespace
