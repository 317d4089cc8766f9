// The prepared default key under many threads at once: the first calls race for the
// preparation, and more threads than the prepared key has copies for share them; every answer
// agrees with a caller's key with the same texts. Each case runs in a process of its own, since
// the default key is loaded once a process.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "keys/key_manager.h"
#include "rsaapi.h"
#include "support/fake_key_server.h"
#include "support/test_keys.h"
#include "support/threads_at_once.h"

namespace {

using rsaapi_test::bytesOf;
using rsaapi_test::FakeKeyServer;
using rsaapi_test::patternBytes;

// Threads whose first calls race for the preparation, then many calls at once, each checked
// against a caller's key with the same texts.
TEST(PreparedDefaultKeyThreads, ManyThreadsAtOnceAgreeWithACallersKey)
{
    const RsaKey texts = rsaapi_test::loadKey("key_1024_a.pem");
    FakeKeyServer server(texts, {0});
    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    std::atomic<int> faults{0};
    rsaapi_test::runAtOnce(kThreads, [&](int t) {
        for (int round = 0; round < kRounds; ++round) {
            const std::string password =
                patternBytes(static_cast<std::size_t>((round * 53 + t * 17) % 400),
                             static_cast<unsigned>(t * 100 + round));
            const RsaKey* encryptWith = (round + t) % 2 == 0 ? nullptr : &texts;
            const RsaKey* decryptWith = encryptWith == nullptr ? &texts : nullptr;
            AutoPassword text;
            AutoPassword back;
            if (TRsaAlgorithm::encrypt(AutoPassword(password), text, encryptWith) != 0 ||
                TRsaAlgorithm::decrypt(text, back, decryptWith) != 0 || bytesOf(back) != password) {
                faults.fetch_add(1);
            }
            AutoPassword again;
            if (TRsaAlgorithm::decrypt(text, again, nullptr) != 0 || bytesOf(again) != password) {
                faults.fetch_add(1);
            }
        }
    });
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(server.requests(), 1);
    EXPECT_NE(TRsaKeyManager::instance()->preparedKey(), nullptr);
}

// More threads than the prepared key has copies for, one after another and at once: threads
// then share copies, and every answer stays exact.
TEST(PreparedDefaultKeyThreads, MoreThreadsThanCopiesShareThemAndAgree)
{
    const RsaKey texts = rsaapi_test::loadKey("key_1024_a.pem");
    FakeKeyServer server(texts, {0});
    const std::string password = patternBytes(200);
    AutoPassword text;
    ASSERT_EQ(TRsaAlgorithm::encrypt(AutoPassword(password), text, &texts), 0);
    constexpr int kWaves = 3;
    constexpr int kThreadsAWave = 40;
    std::atomic<int> faults{0};
    for (int wave = 0; wave < kWaves; ++wave) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreadsAWave; ++t) {
            threads.emplace_back([&] {
                AutoPassword back;
                AutoPassword again;
                if (TRsaAlgorithm::decrypt(text, back, nullptr) != 0 || bytesOf(back) != password ||
                    TRsaAlgorithm::encrypt(AutoPassword(password), again, nullptr) != 0 ||
                    TRsaAlgorithm::decrypt(again, back, &texts) != 0 || bytesOf(back) != password) {
                    faults.fetch_add(1);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    EXPECT_EQ(faults.load(), 0);
    EXPECT_NE(TRsaKeyManager::instance()->preparedKey(), nullptr);
}

}  // namespace
