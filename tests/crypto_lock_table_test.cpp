// The crypto library's lock table: the operation each lock mode asks for, the callback on the
// requested mutex, one table however many threads race to its first use, no mutex taken once it is
// built, no table for calls the engine turns away first, and a child forked during the build.
#include "runtime/crypto_lock_table.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "cipher/block_cipher.h"
#include "cipher/hex_buffer.h"
#include "runtime/library_mutexes.h"
#include "support/forked_call.h"
#include "support/test_keys.h"

namespace {

using Operation = TCryptoLockTable::Operation;

std::atomic<int> g_installs{0};
std::atomic<TCryptoLockTable::LockingCallback> g_installed{nullptr};
std::atomic<int> g_builds{0};

void recordingInstaller(TCryptoLockTable::LockingCallback callback)
{
    g_installed.store(callback);
    ++g_installs;
}

// A table of four locks, built through the seam and counted.
TCryptoLockTable* buildFourLocks()
{
    ++g_builds;
    return TCryptoLockTable::build(4, &recordingInstaller);
}

// Whether the lock is taken, as another thread finds it: a thread mutex may be recursive (it is on
// Windows), so its owner would always get it.
bool isHeld(ACE_Thread_Mutex& lock)
{
    return std::async(std::launch::async,
                      [&lock] {
                          if (lock.tryacquire() == 0) {
                              lock.release();
                              return false;
                          }
                          return true;
                      })
        .get();
}

TEST(CryptoLockOperation, LockBeforeUnlockReadBeforeWriteNeitherDoesNothing)
{
    // Every mode the four bits make, each with what the callback must do, worked out by hand.
    const struct {
        int mode;
        Operation expected;
    } cases[] = {
        {0, Operation::none},
        {CRYPTO_LOCK, Operation::acquire},
        {CRYPTO_UNLOCK, Operation::release},
        {CRYPTO_LOCK | CRYPTO_UNLOCK, Operation::acquire},
        {CRYPTO_READ, Operation::none},
        {CRYPTO_LOCK | CRYPTO_READ, Operation::acquireRead},
        {CRYPTO_UNLOCK | CRYPTO_READ, Operation::release},
        {CRYPTO_LOCK | CRYPTO_UNLOCK | CRYPTO_READ, Operation::acquireRead},
        {CRYPTO_WRITE, Operation::none},
        {CRYPTO_LOCK | CRYPTO_WRITE, Operation::acquireWrite},
        {CRYPTO_UNLOCK | CRYPTO_WRITE, Operation::release},
        {CRYPTO_LOCK | CRYPTO_UNLOCK | CRYPTO_WRITE, Operation::acquireWrite},
        {CRYPTO_READ | CRYPTO_WRITE, Operation::none},
        {CRYPTO_LOCK | CRYPTO_READ | CRYPTO_WRITE, Operation::acquireRead},
        {CRYPTO_UNLOCK | CRYPTO_READ | CRYPTO_WRITE, Operation::release},
        {CRYPTO_LOCK | CRYPTO_UNLOCK | CRYPTO_READ | CRYPTO_WRITE, Operation::acquireRead},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TCryptoLockTable::operationFor(c.mode), c.expected) << "mode " << c.mode;
    }
}

TEST(CryptoLockCallback, TakesAndReleasesTheMutexOfTheRequestedLock)
{
    TCryptoLockTable* table = TCryptoLockTable::instance(&buildFourLocks);
    ASSERT_EQ(table->lockCount, 4);
    for (int mode : {CRYPTO_LOCK, CRYPTO_LOCK | CRYPTO_READ, CRYPTO_LOCK | CRYPTO_WRITE,
                     CRYPTO_LOCK | CRYPTO_UNLOCK | CRYPTO_READ | CRYPTO_WRITE}) {
        cryptoLockingCallback(mode, 2, __FILE__, __LINE__);
        EXPECT_TRUE(isHeld(*table->locks[2])) << "mode " << mode;
        EXPECT_FALSE(isHeld(*table->locks[1]));
        cryptoLockingCallback(CRYPTO_UNLOCK, 2, __FILE__, __LINE__);
        EXPECT_FALSE(isHeld(*table->locks[2])) << "mode " << mode;
    }
    for (int mode : {0, CRYPTO_READ, CRYPTO_WRITE}) {
        cryptoLockingCallback(mode, 3, __FILE__, __LINE__);
        EXPECT_FALSE(isHeld(*table->locks[3])) << "mode " << mode;
    }
}

TEST(CryptoLockTable, ZeroLocksGiveAnEmptyTableWithTheCallbackInstalled)
{
    TCryptoLockTable* table =
        TCryptoLockTable::instance([] { return TCryptoLockTable::build(0, &recordingInstaller); });
    EXPECT_EQ(table->lockCount, 0);
    EXPECT_EQ(g_installs.load(), 1);
    EXPECT_EQ(g_installed.load(), &cryptoLockingCallback);
}

TEST(CryptoLockTable, OneTableHoweverManyThreadsRaceToTheFirstUse)
{
    constexpr int kThreads = 16;
    std::mutex mutex;
    std::condition_variable start;
    bool go = false;
    std::vector<TCryptoLockTable*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                start.wait(lock, [&] { return go; });
            }
            seen[static_cast<std::size_t>(i)] = TCryptoLockTable::instance(&buildFourLocks);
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
    EXPECT_EQ(g_builds.load(), 1);
    EXPECT_EQ(g_installs.load(), 1);
    for (TCryptoLockTable* table : seen) {
        EXPECT_EQ(table, g_lockTable.load());
    }
}

TEST(CryptoLockTable, OnceBuiltNeitherInstanceNorTheCallbackTouchesItsMutex)
{
    TCryptoLockTable* table = TCryptoLockTable::instance(&buildFourLocks);
    ASSERT_EQ(g_lockTableMutex.acquire(), 0);
    // Would block for good on the held mutex if it were taken.
    auto done = std::async(std::launch::async, [] {
        TCryptoLockTable* again = TCryptoLockTable::instance();
        cryptoLockingCallback(CRYPTO_LOCK, 0, __FILE__, __LINE__);
        cryptoLockingCallback(CRYPTO_UNLOCK, 0, __FILE__, __LINE__);
        return again;
    });
    const bool finished = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    g_lockTableMutex.release();
    ASSERT_TRUE(finished);
    EXPECT_EQ(done.get(), table);
}

TEST(CryptoLockTable, TheEngineBuildsItOnlyForCallsPastItsInputChecks)
{
    const RsaKey key = rsaapi_test::loadKey("key_512.pem");
    {
        long length = 4;
        char* output = nullptr;
        rsaapi::encrypt(key, nullptr, length, output);
        length = 0;
        rsaapi::decrypt(key, "00", length, output);
        length = 4;
        rsaapi::decrypt(key, nullptr, length, output);
    }
    EXPECT_EQ(g_lockTable.load(), nullptr);

    AutoPasswordEx result;
    result.length = 2;
    rsaapi::encrypt(key, "pw", result.length, result.data);
    ASSERT_NE(g_lockTable.load(), nullptr);
    EXPECT_EQ(g_lockTable.load()->lockCount, CRYPTO_num_locks());
}

#if !defined(_WIN32)
// Builds four locks once released; until then the building thread holds g_lockTableMutex.
std::mutex g_buildMutex;
std::condition_variable g_buildChanged;
bool g_buildEntered = false;
bool g_buildReleased = false;

TCryptoLockTable* buildFourLocksWhenReleased()
{
    std::unique_lock<std::mutex> lock(g_buildMutex);
    g_buildEntered = true;
    g_buildChanged.notify_all();
    g_buildChanged.wait(lock, [] { return g_buildReleased; });
    return buildFourLocks();
}

// A fork while another thread builds the table: the child, where that thread does not exist,
// builds its own on first use instead of waiting for the mutex for good.
TEST(CryptoLockTable, ChildForkedWhileAnotherThreadBuildsItBuildsItsOwn)
{
    TCryptoLockTable* parentTable = nullptr;
    std::thread building(
        [&parentTable] { parentTable = TCryptoLockTable::instance(&buildFourLocksWhenReleased); });
    {
        std::unique_lock<std::mutex> lock(g_buildMutex);
        ASSERT_TRUE(
            g_buildChanged.wait_for(lock, std::chrono::seconds(60), [] { return g_buildEntered; }));
    }
    const int child = rsaapi_test::resultInForkedChild(
        [] {
            TCryptoLockTable* table = TCryptoLockTable::instance(&buildFourLocks);
            return table != nullptr && table->lockCount == 4 ? 0 : 1;
        },
        rsaapi_test::kShortChildBound);
    {
        const std::lock_guard<std::mutex> lock(g_buildMutex);
        g_buildReleased = true;
        g_buildChanged.notify_all();
    }
    building.join();

    EXPECT_EQ(child, 0) << "-1: the child's first use did not end";
    ASSERT_NE(parentTable, nullptr);
    EXPECT_EQ(parentTable->lockCount, 4);
    EXPECT_EQ(g_builds.load(), 1);
}
#endif

}  // namespace
