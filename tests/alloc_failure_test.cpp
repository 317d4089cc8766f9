// Allocation failure at every point in turn. This program replaces operator new and new[] so
// that the Nth allocation after arming throws std::bad_alloc, and gives the crypto library
// allocation functions that fail the same way. Each first use (default key, lock table) needs a
// fresh process, so every N runs in a child process of its own.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "keys/key_manager.h"
#include "rsaapi.h"
#include "support/fake_key_server.h"
#include "support/parent_death.h"
#include "support/test_keys.h"

#if defined(__SANITIZE_ADDRESS__)
#define RSAAPI_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RSAAPI_LEAK_CHECK 1
#endif
#endif
#if defined(RSAAPI_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Allocations left before the failing one; 0 when disarmed. Counted on every thread.
std::atomic<long> g_newCountdown{0};
std::atomic<long> g_cryptoCountdown{0};

bool failNow(std::atomic<long>& countdown)
{
    long left = countdown.load(std::memory_order_relaxed);
    while (left > 0) {
        if (countdown.compare_exchange_weak(left, left - 1)) {
            return left == 1;
        }
    }
    return false;
}

void* allocate(std::size_t size)
{
    if (failNow(g_newCountdown)) {
        throw std::bad_alloc();
    }
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

}  // namespace

void* operator new(std::size_t size)
{
    return allocate(size);
}
void* operator new[](std::size_t size)
{
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new(size, tag);
}
void operator delete(void* memory) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept
{
    std::free(memory);
}

namespace {

using rsaapi_test::bytesOf;

using rsaapi_test::kPrevious;
const std::string kPassword = rsaapi_test::patternBytes(130);  // two blocks of a 1024-bit key

// Child exit codes.
constexpr int kFailedAsPromised = 0;  // bad_alloc (or ERR_RSA_FAILED) with everything in order
constexpr int kNoAllocationLeft = 3;  // N is past the call's last allocation
constexpr int kWrong = 1;

bool noLeaks()
{
#if defined(RSAAPI_LEAK_CHECK)
    return __lsan_do_recoverable_leak_check() == 0;
#else
    return true;
#endif
}

// One call of the library into a holder with previous content, and what makes its result right.
using Call = std::function<int(AutoPassword& output)>;
using IsRight = std::function<bool(const AutoPassword& output)>;

IsRight holds(const std::string& expected)
{
    return [expected](const AutoPassword& output) { return bytesOf(output) == expected; };
}

#if defined(_WIN32)
// Windows has no fork: the tests that need it are skipped there (see AllocationFailure).
long failEachAllocation(const std::function<void()>&, const Call&, const IsRight&)
{
    ADD_FAILURE() << "needs fork";
    return -1;
}
#else
// The child's part for one N: arm, call, check the failure, disarm, call again.
int runChild(const Call& call, const IsRight& isRight, long n)
{
    AutoPassword output(kPrevious);
    bool threw = false;
    int result = -1;
    g_newCountdown.store(n);
    try {
        result = call(output);
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    const bool reached = g_newCountdown.exchange(0) == 0;
    if (!reached) {
        return result == 0 && isRight(output) ? kNoAllocationLeft : kWrong;
    }
    if (!threw) {
        std::fprintf(stderr, "allocation %ld failed but no std::bad_alloc reached the caller\n", n);
        return kWrong;
    }
    if (bytesOf(output) != kPrevious) {
        std::fprintf(stderr, "allocation %ld: the output was touched\n", n);
        return kWrong;
    }
    AutoPassword again(kPrevious);
    if (call(again) != 0 || !isRight(again)) {
        std::fprintf(stderr, "allocation %ld: the next call did not succeed\n", n);
        return kWrong;
    }
    if (!noLeaks()) {
        std::fprintf(stderr, "allocation %ld: leaks\n", n);
        return kWrong;
    }
    return kFailedAsPromised;
}

// Fails each allocation of `call` in turn, each in a fresh child; `prepare` runs in the child
// before arming. Returns the number of allocations the call makes, or -1 after a fault.
long failEachAllocation(const std::function<void()>& prepare, const Call& call,
                        const IsRight& isRight)
{
    for (long n = 1;; ++n) {
        std::fflush(nullptr);
        const pid_t parent = getpid();
        const pid_t child = fork();
        if (child == 0) {
            rsaapi_test::dieWithParent(parent);
            alarm(120);  // a lock left held would hang the child
            prepare();
            std::_Exit(runChild(call, isRight, n));
        }
        int status = 0;
        waitpid(child, &status, 0);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (code == kNoAllocationLeft) {
            std::printf("every one of the call's %ld allocations failed in turn\n", n - 1);
            return n - 1;
        }
        EXPECT_EQ(code, kFailedAsPromised) << "failing allocation " << n;
        if (code != kFailedAsPromised || n > 10000) {
            return -1;
        }
    }
}
#endif

class AllocationFailure : public ::testing::Test {
protected:
#if defined(_WIN32)
    void SetUp() override
    {
        GTEST_SKIP() << "forks a fresh process for each failing allocation; Windows has no fork";
    }
#endif
    const RsaKey key = rsaapi_test::loadKey("key_1024_a.pem");
    // A warm-up call so that the lock table exists before the call under test.
    std::function<void()> warmUp = [this] {
        AutoPassword text;
        TRsaAlgorithm::encrypt(AutoPassword("warm"), text, &key);
    };
    std::string cipherText()
    {
        AutoPassword text;
        EXPECT_EQ(TRsaAlgorithm::encrypt(AutoPassword(kPassword), text, &key), 0);
        return bytesOf(text);
    }
};

TEST_F(AllocationFailure, EncryptionWithTheLockTablesFirstUse)
{
    const AutoPassword input(kPassword);
    const Call call = [&](AutoPassword& output) {
        return TRsaAlgorithm::encrypt(input, output, &key);
    };
    // The ciphertext is random; what must hold is that it decrypts to the password.
    const IsRight decrypts = [&](const AutoPassword& output) {
        AutoPassword back;
        return TRsaAlgorithm::decrypt(output, back, &key) == 0 && bytesOf(back) == kPassword;
    };
    EXPECT_GT(failEachAllocation([] {}, call, decrypts), 0);
}

TEST_F(AllocationFailure, DecryptionOfTextAndOfRawBlocks)
{
    const AutoPassword text(cipherText());
    const AutoPassword raw(rsaapi_test::fromHexText(bytesOf(text)));
    for (const AutoPassword* input : {&text, &raw}) {
        const Call call = [&](AutoPassword& output) {
            return TRsaAlgorithm::decrypt(*input, output, &key);
        };
        EXPECT_GT(failEachAllocation(warmUp, call, holds(kPassword)), 0);
    }
}

TEST_F(AllocationFailure, DefaultKeysFirstUse)
{
    const AutoPassword text(cipherText());
    rsaapi_test::FakeKeyServer* server = nullptr;
    const Call call = [&](AutoPassword& output) {
        return TRsaAlgorithm::decrypt(text, output, nullptr);
    };
    const long allocations = failEachAllocation(
        [&] { server = new rsaapi_test::FakeKeyServer(key, {0}); }, call, holds(kPassword));
    EXPECT_GT(allocations, 0);
    delete server;
}

// The crypto library's own allocations, failed in turn, end the call as ERR_RSA_FAILED.
void* cryptoMalloc(std::size_t size, const char*, int)
{
    return failNow(g_cryptoCountdown) ? nullptr : std::malloc(size);
}
void* cryptoRealloc(void* memory, std::size_t size, const char*, int)
{
    return failNow(g_cryptoCountdown) ? nullptr : std::realloc(memory, size);
}
void cryptoFree(void* memory, const char*, int)
{
    std::free(memory);
}

TEST(CryptoAllocationFailure, EndsTheCallAsAFailureWithoutCrashOrLeak)
{
    ASSERT_EQ(CRYPTO_set_mem_functions(&cryptoMalloc, &cryptoRealloc, &cryptoFree), 1)
        << "the crypto library allocated before the test could replace its allocator";
    const RsaKey key = rsaapi_test::loadKey("key_1024_a.pem");
    AutoPassword text;
    ASSERT_EQ(TRsaAlgorithm::encrypt(AutoPassword(kPassword), text, &key), 0);  // warm-up

    for (const bool encrypting : {true, false}) {
        int failures = 0;
        for (long n = 1;; ++n) {
            AutoPassword output(kPrevious);
            g_cryptoCountdown.store(n);
            const int result = encrypting
                                   ? TRsaAlgorithm::encrypt(AutoPassword(kPassword), output, &key)
                                   : TRsaAlgorithm::decrypt(text, output, &key);
            const bool reached = g_cryptoCountdown.exchange(0) == 0;
            if (result == ERR_RSA_FAILED) {
                ++failures;
                EXPECT_EQ(bytesOf(output), kPrevious) << "allocation " << n;
            } else {
                ASSERT_EQ(result, 0) << "allocation " << n;
                AutoPassword back;
                ASSERT_EQ(TRsaAlgorithm::decrypt(encrypting ? output : text, back, &key), 0);
                EXPECT_EQ(bytesOf(back), kPassword) << "allocation " << n;
            }
            if (!reached) {
                break;
            }
            ASSERT_LT(n, 100000);
        }
        EXPECT_GT(failures, 0) << (encrypting ? "encryption" : "decryption");
    }
    EXPECT_TRUE(noLeaks());
}

// The child's part for one N of the default key's first use: the call fails cleanly or gives the
// password, and the next call gives the password with the key prepared.
int runDefaultKeyChild(const RsaKey& key, const AutoPassword& text, long n)
{
    const rsaapi_test::FakeKeyServer server(key, {0});
    AutoPassword output(kPrevious);
    g_cryptoCountdown.store(n);
    const int result = TRsaAlgorithm::decrypt(text, output, nullptr);
    const bool reached = g_cryptoCountdown.exchange(0) == 0;
    if (result == 0 ? bytesOf(output) != kPassword
                    : result != ERR_RSA_FAILED || bytesOf(output) != kPrevious) {
        std::fprintf(stderr, "crypto allocation %ld: result %d was wrong\n", n, result);
        return kWrong;
    }
    AutoPassword again;
    if (TRsaAlgorithm::decrypt(text, again, nullptr) != 0 || bytesOf(again) != kPassword) {
        std::fprintf(stderr, "crypto allocation %ld: the next call did not succeed\n", n);
        return kWrong;
    }
    if (TRsaKeyManager::instance()->preparedKey() == nullptr) {
        std::fprintf(stderr, "crypto allocation %ld: the key was not prepared after it\n", n);
        return kWrong;
    }
    if (!noLeaks()) {
        std::fprintf(stderr, "crypto allocation %ld: leaks\n", n);
        return kWrong;
    }
    return reached ? kFailedAsPromised : kNoAllocationLeft;
}

// Each of the crypto library's allocations in the default key's first use, its preparation
// included, fails in turn in a fresh child: a preparation that could not allocate leaves the
// call to the key's texts, and a later call prepares the key.
TEST(CryptoAllocationFailure, DefaultKeysFirstUseAndPreparation)
{
    ASSERT_EQ(CRYPTO_set_mem_functions(&cryptoMalloc, &cryptoRealloc, &cryptoFree), 1)
        << "the crypto library allocated before the test could replace its allocator";
    const RsaKey key = rsaapi_test::loadKey("key_1024_a.pem");
    AutoPassword text;
    ASSERT_EQ(TRsaAlgorithm::encrypt(AutoPassword(kPassword), text, &key), 0);

    long n = 1;
    for (;; ++n) {
        std::fflush(nullptr);
        const pid_t parent = getpid();
        const pid_t child = fork();
        if (child == 0) {
            rsaapi_test::dieWithParent(parent);
            alarm(120);
            std::_Exit(runDefaultKeyChild(key, text, n));
        }
        int status = 0;
        waitpid(child, &status, 0);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (code == kNoAllocationLeft) {
            break;
        }
        ASSERT_EQ(code, kFailedAsPromised) << "failing crypto allocation " << n;
        ASSERT_LT(n, 100000);
    }
    std::printf("every one of the first use's %ld crypto allocations failed in turn\n", n - 1);
    EXPECT_GT(n, 1);
}

}  // namespace
