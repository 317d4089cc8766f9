// The default key from the key server stand-in: one request for the first call and none after, a
// failed first call's second request and its records, texts copied within their length, the
// mutex left free, concurrent first calls sending one request, and a child forked meanwhile.
#include "keys/key_manager.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/library_mutexes.h"
#include "security_messages.h"
#include "support/fake_key_server.h"
#include "support/forked_call.h"
#include "support/log_capture.h"
#include "support/test_keys.h"

namespace {

using rsaapi_test::bytesOf;
using rsaapi_test::FakeKeyServer;
using rsaapi_test::LogCapture;

using rsaapi_test::kPrevious;

// Encrypts and decrypts without a key; returns the first failing result, or 0.
int roundTripWithoutKey(const std::string& password)
{
    AutoPassword text;
    const int encrypted = TRsaAlgorithm::encrypt(AutoPassword(password), text, nullptr);
    if (encrypted != 0) {
        return encrypted;
    }
    AutoPassword back;
    const int decrypted = TRsaAlgorithm::decrypt(text, back, nullptr);
    if (decrypted == 0 && bytesOf(back) != password) {
        ADD_FAILURE() << "round trip with the default key is not exact";
    }
    return decrypted;
}

// Whether another thread can take the mutex: a thread mutex may be recursive (it is on Windows),
// so one left held by this thread would not show here.
bool mutexIsFree()
{
    return std::async(std::launch::async,
                      [] {
                          if (g_keyManagerMutex.tryacquire() != 0) {
                              return false;
                          }
                          g_keyManagerMutex.release();
                          return true;
                      })
        .get();
}

class DefaultKey : public ::testing::Test {
protected:
    const RsaKey serverKey = rsaapi_test::loadKey("key_1024_a.pem");
};

TEST_F(DefaultKey, FirstCallSendsOneRequestAndLaterCallsNone)
{
    FakeKeyServer server(serverKey, {0});
    EXPECT_EQ(roundTripWithoutKey("pw"), 0);
    EXPECT_EQ(server.requests(), 1);

    const FakeKeyServer::Arguments sent = server.lastArguments();
    EXPECT_EQ(sent.command, 0x3FFBAFUL);
    EXPECT_EQ(sent.target, CProcID(3000, 0));
    EXPECT_EQ(sent.timeoutSeconds, 60);
    EXPECT_EQ(sent.priority, 0);
    EXPECT_EQ(sent.flags, 0);

    TRsaKeyManager* manager = TRsaKeyManager::instance();
    EXPECT_EQ(TRsaKeyManager::instance(), manager);
    EXPECT_EQ(roundTripWithoutKey("another password"), 0);
    EXPECT_EQ(server.requests(), 1);

    // The key kept is the server's: the private part's modulus and exponent, the public exponent.
    EXPECT_EQ(manager->modulus, serverKey.modulus);
    EXPECT_EQ(manager->privateExponent, serverKey.privateExponent);
    EXPECT_EQ(manager->publicExponent, serverKey.publicExponent);
    AutoPassword text;
    ASSERT_EQ(TRsaAlgorithm::encrypt(AutoPassword("pw"), text, nullptr), 0);
    AutoPassword back;
    ASSERT_EQ(TRsaAlgorithm::decrypt(text, back, &serverKey), 0);
    EXPECT_EQ(bytesOf(back), "pw");
}

TEST_F(DefaultKey, FailedFirstCallSendsTwoRequestsLogsBothAndFails)
{
    FakeKeyServer server(serverKey, {77});
    LogCapture log;
    AutoPassword text(kPrevious);
    EXPECT_EQ(TRsaAlgorithm::encrypt(AutoPassword("pw"), text, nullptr), ERR_RSA_FAILED);
    EXPECT_EQ(bytesOf(text), kPrevious);
    EXPECT_EQ(server.requests(), 2);

    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
        EXPECT_EQ(record.level, 5);
        EXPECT_EQ(record.code, 77u);
        EXPECT_EQ(record.text, "FRAME_CMD_GET_RSAKEY error.");
        EXPECT_NE(record.function.find("TRsaKeyManager::initial"), std::string::npos);
    }
    EXPECT_FALSE(TRsaKeyManager::instance()->loaded.load());

    AutoPassword out(kPrevious);
    EXPECT_EQ(TRsaAlgorithm::decrypt(AutoPassword(std::string(256, 'a')), out, nullptr),
              ERR_RSA_FAILED);
    EXPECT_EQ(bytesOf(out), kPrevious);
    EXPECT_EQ(server.requests(), 3) << "the next call sends one request";
}

TEST_F(DefaultKey, NoKeyServerAtAllFailsLikeAFailedRequest)
{
    LogCapture log;
    AutoPassword text(kPrevious);
    EXPECT_EQ(TRsaAlgorithm::encrypt(AutoPassword("pw"), text, nullptr), ERR_RSA_FAILED);
    EXPECT_EQ(bytesOf(text), kPrevious);
    ASSERT_EQ(log.records().size(), 2u);
    EXPECT_EQ(log.records()[0].code, static_cast<unsigned int>(CAsnPhyCmd::kNoHandler));
}

TEST_F(DefaultKey, FailureThenSuccessLoadsTheKeyForGood)
{
    // The first call's first request fails and its second succeeds.
    FakeKeyServer server(serverKey, {9, 0});
    EXPECT_EQ(roundTripWithoutKey("pw"), 0);
    EXPECT_EQ(server.requests(), 2);
    EXPECT_EQ(roundTripWithoutKey("pw"), 0);
    EXPECT_EQ(server.requests(), 2);
}

TEST_F(DefaultKey, FailedCallThenSuccessfulCallLoadsTheKeyForGood)
{
    FakeKeyServer server(serverKey, {9, 9, 0});
    EXPECT_EQ(roundTripWithoutKey("pw"), ERR_RSA_FAILED);
    EXPECT_EQ(server.requests(), 2);
    EXPECT_EQ(roundTripWithoutKey("pw"), 0);
    EXPECT_EQ(server.requests(), 3);
    EXPECT_EQ(roundTripWithoutKey("pw"), 0);
    EXPECT_EQ(server.requests(), 3);
}

TEST_F(DefaultKey, EmptyTextsLoadAsEmptyAndTheCipherFailsCleanly)
{
    FakeKeyServer server([](asn_security::AsnGetRsaKeyRsp&) {}, {0});
    AutoPassword text(kPrevious);
    EXPECT_EQ(TRsaAlgorithm::encrypt(AutoPassword("pw"), text, nullptr), ERR_RSA_FAILED);
    EXPECT_EQ(bytesOf(text), kPrevious);
    EXPECT_EQ(TRsaAlgorithm::decrypt(AutoPassword(std::string(300, 'a')), text, nullptr),
              ERR_RSA_FAILED);

    TRsaKeyManager* manager = TRsaKeyManager::instance();
    EXPECT_TRUE(manager->loaded.load());
    EXPECT_TRUE(manager->modulus.empty());
    EXPECT_TRUE(manager->publicExponent.empty());
    EXPECT_TRUE(manager->privateExponent.empty());
    EXPECT_EQ(server.requests(), 1);
}

TEST_F(DefaultKey, AnswerWithoutAPublicExponentNeverEncrypts)
{
    const RsaKey key = serverKey;
    FakeKeyServer server(
        [key](asn_security::AsnGetRsaKeyRsp& response) {
            response.privateKey.modulus.Set(key.modulus.data(), key.modulus.size());
            response.privateKey.exponent.Set(key.privateExponent.data(),
                                             key.privateExponent.size());
        },
        {0});
    AutoPassword text(kPrevious);
    EXPECT_EQ(TRsaAlgorithm::encrypt(AutoPassword("pw"), text, nullptr), ERR_RSA_FAILED);
    EXPECT_EQ(bytesOf(text), kPrevious);
    EXPECT_EQ(TRsaAlgorithm::encrypt(AutoPassword("pw"), text, nullptr), ERR_RSA_FAILED);
    EXPECT_EQ(server.requests(), 1) << "the key stays loaded as it came";
}

// The logging service takes a 32-bit code; a wider channel result must not be cut to 0 or to
// its low bits, which would read as another cause.
TEST_F(DefaultKey, ChannelResultsWiderThanTheLogCodeAreSaturatedNeverCut)
{
    if (sizeof(unsigned long) <= sizeof(unsigned int)) {
        GTEST_SKIP() << "unsigned long is no wider than the log code here";
    }
    const unsigned long wide = static_cast<unsigned long>(UINT_MAX) + 1;
    FakeKeyServer server(serverKey, {wide, wide + 5});
    LogCapture log;
    EXPECT_EQ(roundTripWithoutKey("pw"), ERR_RSA_FAILED);
    const std::vector<LogProcess::Record> records = log.records();
    ASSERT_EQ(records.size(), 2u);
    for (const LogProcess::Record& record : records) {
        EXPECT_EQ(record.text, "FRAME_CMD_GET_RSAKEY error.");
        EXPECT_EQ(record.code, UINT_MAX);
    }
}

TEST_F(DefaultKey, TextsAreCopiedUpToTheFirstZeroByteAndNeverPastTheirLength)
{
    const RsaKey key = serverKey;
    FakeKeyServer server(
        [key](asn_security::AsnGetRsaKeyRsp& response) {
            // Octet strings of exactly their bytes, with no zero byte after them.
            const std::string withZero = key.modulus + std::string("\0junk", 5);
            response.privateKey.modulus.Set(withZero.data(), withZero.size());
            response.privateKey.exponent.Set(key.privateExponent.data(),
                                             key.privateExponent.size());
            response.publicKey.exponent.Set(key.publicExponent.data(), key.publicExponent.size());
        },
        {0});
    EXPECT_EQ(roundTripWithoutKey("pw"), 0);
    const TRsaKeyManager* manager = TRsaKeyManager::instance();
    EXPECT_EQ(manager->modulus, key.modulus);
    EXPECT_EQ(manager->privateExponent, key.privateExponent);
    EXPECT_EQ(manager->publicExponent, key.publicExponent);
}

TEST_F(DefaultKey, ServerThatThrowsLeavesTheMutexFreeAndTheKeyNotLoaded)
{
    FakeKeyServer server(serverKey, {0});
    server.throwOnRequest();
    AutoPassword text(kPrevious);
    EXPECT_THROW(TRsaAlgorithm::encrypt(AutoPassword("pw"), text, nullptr), std::runtime_error);
    EXPECT_EQ(bytesOf(text), kPrevious);
    EXPECT_TRUE(mutexIsFree());
    ASSERT_NE(g_keyManager.load(), nullptr);
    EXPECT_FALSE(g_keyManager.load()->loaded.load());
}

TEST_F(DefaultKey, CallersWithTheirOwnKeyMakeNoManagerAndSendNothing)
{
    FakeKeyServer server(serverKey, {0});
    AutoPassword text;
    ASSERT_EQ(TRsaAlgorithm::encrypt(AutoPassword("pw"), text, &serverKey), 0);
    AutoPassword back;
    ASSERT_EQ(TRsaAlgorithm::decrypt(text, back, &serverKey), 0);
    EXPECT_EQ(g_keyManager.load(), nullptr);
    EXPECT_EQ(server.requests(), 0);
}

TEST_F(DefaultKey, DisabledErrorLevelWritesNothingAndChangesNothingElse)
{
    FakeKeyServer server(serverKey, {77, 77, 0});
    LogCapture log;
    LogProcess::setThreshold(6);
    EXPECT_EQ(roundTripWithoutKey("pw"), ERR_RSA_FAILED);
    EXPECT_EQ(server.requests(), 2);
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(roundTripWithoutKey("pw"), 0);
    EXPECT_EQ(server.requests(), 3);
}

#if defined(__linux__)
// The calling thread's id as the kernel knows it.
pid_t kernelThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Whether this process's thread `thread` sleeps waiting to take `mutex`: the kernel shows it in
// the futex call (/proc/self/task/ID/syscall: its number, then its arguments), on a word that is
// part of the mutex.
bool waitsToTake(pid_t thread, const ACE_Thread_Mutex& mutex)
{
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    std::string word;
    if (!(in >> number >> word) || number != SYS_futex) {
        return false;
    }
    const std::uintptr_t address = std::stoull(word, nullptr, 16);
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(&mutex.lock());
    return address >= begin && address < begin + sizeof(mutex.lock());
}
#endif

// Threads whose requests the server holds: however the test leaves, the server lets them go and
// they are joined.
class HeldCallers {
public:
    explicit HeldCallers(FakeKeyServer& server) : m_server(server) {}
    ~HeldCallers() { releaseAndJoin(); }
    HeldCallers(const HeldCallers&) = delete;
    HeldCallers& operator=(const HeldCallers&) = delete;

    void start(std::function<void()> work) { m_threads.emplace_back(std::move(work)); }
    void releaseAndJoin()
    {
        m_server.release();
        for (std::thread& thread : m_threads) {
            thread.join();
        }
        m_threads.clear();
    }

private:
    FakeKeyServer& m_server;
    std::vector<std::thread> m_threads;
};

// A second first call that comes while the first call's request is pending waits for the key
// manager's mutex, then finds the key loaded: one request in all, both calls right.
TEST_F(DefaultKey, ConcurrentFirstCallsMakeOneManagerAndSendOneRequest)
{
#if !defined(__linux__)
    GTEST_SKIP() << "sees that a thread waits for the mutex through /proc, which only Linux has";
#else
    FakeKeyServer server(serverKey, {0});
    server.holdRequests();

    struct Outcome {
        int result = -1;
        bool returnedAfterRelease = false;
        TRsaKeyManager* manager = nullptr;
        std::atomic<bool> done{false};
    };
    const auto call = [&server](Outcome& outcome) {
        outcome.result = roundTripWithoutKey("pw");
        outcome.returnedAfterRelease = server.released();
        outcome.manager = g_keyManager.load();
        outcome.done.store(true);
    };
    Outcome first;
    Outcome second;
    std::atomic<pid_t> secondThread{0};
    HeldCallers callers(server);
    callers.start([&] { call(first); });
    // The first call holds the mutex while its request waits in the server.
    ASSERT_TRUE(server.awaitRequests(1)) << "the first call sent no request";
    callers.start([&] {
        secondThread.store(kernelThreadId());
        call(second);
    });

    // Until the second call waits for the mutex, or shows that it does not by sending a request
    // of its own or by returning.
    bool waiting = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!waiting && server.requests() == 1 && !second.done.load() &&
           std::chrono::steady_clock::now() < deadline) {
        const pid_t thread = secondThread.load();
        waiting = thread != 0 && waitsToTake(thread, g_keyManagerMutex);
        if (!waiting) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_EQ(server.requests(), 1)
        << "the second call asked while the first call's request was pending";
    ASSERT_FALSE(second.done.load())
        << "the second call returned while the first call's request was pending";
    ASSERT_TRUE(waiting) << "the second call did not come to wait for the key manager's mutex";

    callers.releaseAndJoin();
    EXPECT_EQ(server.requests(), 1) << "the second call asked again once the key had loaded";
    for (const Outcome* outcome : {&first, &second}) {
        EXPECT_EQ(outcome->result, 0);
        EXPECT_TRUE(outcome->returnedAfterRelease);
        EXPECT_EQ(outcome->manager, first.manager);
    }
    EXPECT_NE(first.manager, nullptr);
#endif
}

// A call whose requests failed goes on to the cipher while another thread's request fills the
// texts; under ThreadSanitizer this shows that the failed call does not read them. (If the key
// is loaded before the failed call looks, that call uses it, and must then be right.)
TEST_F(DefaultKey, CallAfterFailedRequestsDoesNotReadTextsBeingFilled)
{
    FakeKeyServer server(serverKey, {5, 5, 0});
    int failedCall = -1;
    AutoPassword text(kPrevious);
    std::thread failing([&failedCall, &text] {
        failedCall = TRsaAlgorithm::encrypt(AutoPassword("pw"), text, nullptr);
    });
    std::thread loading([&server] {
        EXPECT_TRUE(server.awaitRequests(2));
        EXPECT_EQ(roundTripWithoutKey("pw"), 0);
    });
    failing.join();
    loading.join();
    if (failedCall == 0) {
        AutoPassword back;
        ASSERT_EQ(TRsaAlgorithm::decrypt(text, back, &serverKey), 0);
        EXPECT_EQ(bytesOf(back), "pw");
    } else {
        EXPECT_EQ(failedCall, ERR_RSA_FAILED);
        EXPECT_EQ(bytesOf(text), kPrevious);
    }
    EXPECT_EQ(server.requests(), 3);
}

#if !defined(_WIN32)
// A pre-fork server may fork while another of its threads waits for the default key: the child
// has no such thread, and its own first call without a key must get the key (or fail) within
// its own timeout, not wait for a request that does not exist there.
TEST_F(DefaultKey, ChildForkedDuringTheRequestGetsTheKeyOnItsFirstCall)
{
    FakeKeyServer server(serverKey, {0});
    server.holdRequests();
    int parentCall = -1;
    std::thread waiting([&parentCall] { parentCall = roundTripWithoutKey("pw"); });
    server.awaitRequests(1);  // the thread is inside the request, and holds g_keyManagerMutex

    const RsaKey key = serverKey;
    const int child = rsaapi_test::resultInForkedChild(
        [&key] {
            // The parent's server holds its requests; in the child one answers at once.
            FakeKeyServer childServer(key, {0});
            AutoPassword text;
            if (TRsaAlgorithm::encrypt(AutoPassword("pw"), text, nullptr) != 0) {
                return 1;
            }
            AutoPassword back;
            if (TRsaAlgorithm::decrypt(text, back, &key) != 0 || bytesOf(back) != "pw") {
                return 2;
            }
            return childServer.requests() == 1 ? 0 : 3;
        },
        rsaapi_test::kShortChildBound);
    server.release();
    waiting.join();

    EXPECT_EQ(child, 0) << "-1: the child's first call did not end; 1 to 3: it failed";
    EXPECT_EQ(parentCall, 0);
    EXPECT_EQ(server.requests(), 1);
    EXPECT_TRUE(mutexIsFree());
}
#endif

}  // namespace
