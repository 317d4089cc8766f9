// Many threads at once: own keys, a shared caller key and the default key, while the first uses
// of the default key and of the crypto lock table race and the key server fails at first.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keys/key_manager.h"
#include "rsaapi.h"
#include "runtime/crypto_lock_table.h"
#include "support/fake_key_server.h"
#include "support/test_keys.h"

namespace {

using rsaapi_test::bytesOf;

// Eight threads of 150 rounds make 1200 calls. The thread count must stay a multiple of 4: in each
// round (round + t) % 4 then takes each of its values equally often, and the refusals come to
// exactly a quarter, here 300.
constexpr int kThreads = 8;
constexpr int kRoundsPerThread = 150;
constexpr int kFailedRequests = 4;

const std::string kUntouched = "untouched";

// A worker writes only to its own report, and the main thread reads them after the joins, so the
// fields need no lock.
struct ThreadReport {
    int exact = 0;
    int refused = 0;           // expected failures, each with the output untouched
    int defaultKeyFailed = 0;  // calls without a key before it was loaded
    std::vector<std::string> faults;
};

void fault(ThreadReport& report, const std::string& what, int round)
{
    report.faults.push_back(what + " in round " + std::to_string(round));
}

// Encrypts and decrypts `password` with `key` (null: the default key). Returns true for an exact
// round trip; a failure must be ERR_RSA_FAILED with the output untouched.
bool roundTrip(const RsaKey* key, const std::string& password, ThreadReport& report, int round)
{
    // The marker goes in first, so that a failed call which wrote even part of its output shows in
    // the comparison below.
    AutoPassword text(kUntouched);
    const int encrypted = TRsaAlgorithm::encrypt(AutoPassword(password), text, key);
    if (encrypted != 0) {
        if (encrypted != ERR_RSA_FAILED || bytesOf(text) != kUntouched) {
            fault(report, "bad encryption failure", round);
        }
        // A failure of the permitted kind leaves no fault behind, only this false. The caller has
        // to count it, or the totals at the end of the test fall short.
        return false;
    }
    AutoPassword back(kUntouched);
    const int decrypted = TRsaAlgorithm::decrypt(text, back, key);
    if (decrypted != 0) {
        if (decrypted != ERR_RSA_FAILED || bytesOf(back) != kUntouched) {
            fault(report, "bad decryption failure", round);
        }
        return false;
    }
    if (bytesOf(back) != password) {
        fault(report, "inexact round trip", round);
        return false;
    }
    return true;
}

// A decryption that must fail: a key under the limit or an empty input.
void refusal(const RsaKey& key, ThreadReport& report, int round)
{
    // The static is built once even when several threads arrive together, and being const it can
    // be shared by them.
    static const RsaKey unusable{"", "", ""};
    AutoPassword out(kUntouched);
    // The test comes here when (round + t) % 4 is 3, so a thread keeps to one kind of refusal:
    // thread 1 arrives in rounds 2, 6, 10 and passes the empty input, thread 0 in rounds 3, 7, 11
    // and passes the unusable key.
    const bool emptyInput = round % 2 == 0;
    const int result =
        emptyInput ? TRsaAlgorithm::decrypt(AutoPassword("", 0), out, &key)
                   : TRsaAlgorithm::decrypt(AutoPassword(std::string(64, 'a')), out, &unusable);
    if (result != ERR_RSA_FAILED || bytesOf(out) != kUntouched) {
        fault(report, "refusal that was not", round);
    } else {
        ++report.refused;
    }
}

TEST(Stress, ManyThreadsMixingKeysStayExactAndRaceFree)
{
    const RsaKey serverKey = rsaapi_test::loadKey("key_1024_a.pem");
    const RsaKey sharedKey = rsaapi_test::loadKey("key_1024_b.pem");
    std::vector<RsaKey> ownKeys;
    for (int i = 0; i < kThreads; ++i) {
        // The vector is complete before the first thread starts, so the pointers that the workers
        // take into it stay valid.
        ownKeys.push_back(rsaapi_test::makeKey(512 + 64 * (i % 3)));
    }
    // Four results of 3, then one 0: the request count checked at the end, 4 + 1 = 5, follows from
    // this list.
    std::vector<unsigned long> results(kFailedRequests, 3);
    results.push_back(0);
    rsaapi_test::FakeKeyServer server(serverKey, results);

    std::mutex mutex;
    std::condition_variable start;
    bool go = false;
    // Sized once and never grown, because each worker holds a reference to its element.
    std::vector<ThreadReport> reports(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                // The predicate covers a thread that gets here after the notification: it sees go
                // already set and does not wait for a wakeup that has passed.
                start.wait(lock, [&] { return go; });
            }
            ThreadReport& report = reports[static_cast<std::size_t>(t)];
            bool defaultKeyWorked = false;
            for (int round = 0; round < kRoundsPerThread; ++round) {
                // Lengths run from 0 (thread 0, round 0) to 259 (thread 0, round 7). The seed
                // differs for each call as long as a thread has at most 1000 rounds.
                const std::string password =
                    rsaapi_test::patternBytes(static_cast<std::size_t>((round * 37 + t * 11) % 260),
                                              static_cast<unsigned>(t * 1000 + round));
                // Half the threads begin with the default key, so its first use races.
                switch ((round + t) % 4) {
                case 0: {
                    const bool exact = roundTrip(nullptr, password, report, round);
                    if (exact) {
                        defaultKeyWorked = true;
                        ++report.exact;
                    } else if (defaultKeyWorked) {
                        // Failures are accepted only until this thread's first success, since a
                        // loaded default key has to stay usable.
                        fault(report, "default key failed after it had worked", round);
                    } else {
                        ++report.defaultKeyFailed;
                    }
                    break;
                }
                case 1:
                    // A false without a fault adds nothing here, and the sum of exact and
                    // defaultKeyFailed then misses its expected 900.
                    report.exact +=
                        roundTrip(&ownKeys[static_cast<std::size_t>(t)], password, report, round)
                            ? 1
                            : 0;
                    break;
                case 2:
                    report.exact += roundTrip(&sharedKey, password, report, round) ? 1 : 0;
                    break;
                default:
                    refusal(sharedKey, report, round);
                    break;
                }
            }
        });
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        go = true;
    }
    start.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }

    int exact = 0;
    int refused = 0;
    int defaultKeyFailed = 0;
    for (const ThreadReport& report : reports) {
        for (const std::string& what : report.faults) {
            ADD_FAILURE() << what;
        }
        exact += report.exact;
        refused += report.refused;
        defaultKeyFailed += report.defaultKeyFailed;
    }
    const int calls = kThreads * kRoundsPerThread;
    EXPECT_EQ(refused, calls / 4);
    EXPECT_EQ(exact + defaultKeyFailed, calls - calls / 4) << "every round trip but the refusals";
    EXPECT_GT(defaultKeyFailed, 0) << "some calls met the failing key server";
    EXPECT_EQ(server.requests(), kFailedRequests + 1) << "no request once the key is loaded";
    // This one is an ASSERT because the next line dereferences the pointer.
    ASSERT_NE(g_keyManager.load(), nullptr);
    EXPECT_TRUE(g_keyManager.load()->loaded.load());
    EXPECT_NE(g_lockTable.load(), nullptr);
}

}  // namespace
