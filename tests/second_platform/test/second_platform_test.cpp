// The library built with RSAAPI_PLATFORM_STANDINS=OFF on the second platform, used as a caller
// uses it: round trips with a caller's key, the default key through the platform's Exec, its
// failures through the platform's LogProcess, many threads at once, and what it imports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kept_records.h"
#include "key_server.h"
#include "rsaapi.h"
#include "support/dynamic_symbols.h"
#include "support/test_keys.h"
#include "support/threads_at_once.h"

namespace {

using second_platform::LogCall;
using second_platform_test::KeyServer;

// Each test starts with nothing kept and the platform's default level.
class SecondPlatform : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both live in the logging library for the whole process, so without this a test would see
        // its predecessor's level and calls.
        second_platform::setLowestLevel(4);
        second_platform::clearKeptCalls();
    }
};

std::string ciphertextOf(const std::string& password, const RsaKey* key)
{
    AutoPassword plain(password);
    AutoPassword cipher;
    EXPECT_EQ(TRsaAlgorithm::encrypt(plain, cipher, key), 0);
    return rsaapi_test::bytesOf(cipher);
}

std::string decryptedOf(const std::string& ciphertext, const RsaKey* key)
{
    AutoPassword cipher(ciphertext);
    AutoPassword plain;
    EXPECT_EQ(TRsaAlgorithm::decrypt(cipher, plain, key), 0);
    return rsaapi_test::bytesOf(plain);
}

// The kept records (level tests left out).
std::vector<LogCall> records()
{
    std::vector<LogCall> written;
    for (const LogCall& call : second_platform::keptCalls()) {
        if (call.kind != LogCall::levelTest) {
            written.push_back(call);
        }
    }
    return written;
}

// Every kept record follows a level test of its own level, made just before it.
void expectLevelTestBeforeEachRecord()
{
    // Neighbouring entries are compared, so this suits calls logged from one thread: others could
    // put theirs between a level test and its record.
    const std::vector<LogCall> calls = second_platform::keptCalls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].kind != LogCall::levelTest) {
            // ASSERT leaves this helper before calls[i - 1] is read at i == 0, but not the test
            // that called it.
            ASSERT_GT(i, 0u) << "a record without a level test before it";
            EXPECT_EQ(calls[i - 1].kind, LogCall::levelTest) << "record " << i;
            EXPECT_EQ(calls[i - 1].level, calls[i].level) << "record " << i;
        }
    }
}

TEST_F(SecondPlatform, CallersKeysRoundTripAcrossBlocksAndAskTheChannelNothing)
{
    // Its request count shows at the end that a caller's own key never sends the library to the
    // channel.
    const KeyServer server(rsaapi_test::loadKey("key_1024_a.pem"));
    for (const char* pem : {"key_512.pem", "key_1024_b.pem", "key_2048.pem"}) {
        const RsaKey key = rsaapi_test::loadKey(pem);
        const std::size_t block = static_cast<std::size_t>(rsaapi_test::modulusBytes(key)) - 11;
        // With a 128-byte modulus `block` is 117, giving lengths 1, 117, 118 and 356: the fullest
        // single block, the first text that needs a second, and one that ends inside a fourth.
        for (const std::size_t length : {std::size_t{1}, block, block + 1, 3 * block + 5}) {
            const std::string password = rsaapi_test::patternBytes(length);
            const std::string ciphertext = ciphertextOf(password, &key);
            EXPECT_EQ(ciphertext, rsaapi_test::toHexText(rsaapi_test::fromHexText(ciphertext)))
                << pem << ": not lowercase hexadecimal text";
            EXPECT_EQ(decryptedOf(ciphertext, &key), password) << pem << ", " << length;
        }
    }
    EXPECT_EQ(server.requests(), 0);
    EXPECT_TRUE(records().empty());
}

TEST_F(SecondPlatform, DefaultKeyIsAskedOnceThroughExecAndIsTheServersKey)
{
    const RsaKey served = rsaapi_test::loadKey("key_1024_a.pem");
    const KeyServer server(served);
    const std::string password = rsaapi_test::patternBytes(200);

    const std::string ciphertext = ciphertextOf(password, nullptr);
    // Using the served key on one side and none on the other proves the two are the same; a round
    // trip without a key on both sides would pass with any key.
    EXPECT_EQ(decryptedOf(ciphertext, &served), password);
    EXPECT_EQ(decryptedOf(ciphertextOf(password, &served), nullptr), password);
    EXPECT_EQ(decryptedOf(ciphertext, nullptr), password);

    // Three calls above pass no key, and the library keeps the one it got. The count holds only if
    // nothing earlier in this process made it fetch a key.
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(server.strangeRequests(), 0);
    EXPECT_TRUE(records().empty());
}

TEST_F(SecondPlatform, FailedDefaultKeyRequestsAreLoggedWithExecsCodeAndRetriedByTheNextCall)
{
    // A call without a key asks again within itself once its first request fails.
    const unsigned long failure = 0xE0000042UL;
    // Two failures use up the two requests of one call, so encrypt fails; the next call's request
    // is the third and gets the key.
    const KeyServer server(rsaapi_test::loadKey("key_1024_a.pem"), {failure, failure});
    AutoPassword plain(std::string("secret"));
    // A value set beforehand shows that a failed call leaves the output untouched.
    AutoPassword cipher(rsaapi_test::kPrevious);

    EXPECT_EQ(TRsaAlgorithm::encrypt(plain, cipher, nullptr), ERR_RSA_FAILED);
    EXPECT_EQ(rsaapi_test::bytesOf(cipher), rsaapi_test::kPrevious);
    EXPECT_EQ(server.requests(), 2);
    const std::vector<LogCall> logged = records();
    ASSERT_EQ(logged.size(), 2u);
    for (const LogCall& record : logged) {
        EXPECT_EQ(record.kind, LogCall::error);
        EXPECT_EQ(record.code, static_cast<unsigned int>(failure));
    }
    expectLevelTestBeforeEachRecord();

    EXPECT_EQ(decryptedOf(ciphertextOf("secret", nullptr), nullptr), "secret");
    EXPECT_EQ(server.requests(), 3);
    // The key is kept now, so a second round trip adds no request.
    EXPECT_EQ(decryptedOf(ciphertextOf("secret", nullptr), nullptr), "secret");
    EXPECT_EQ(server.requests(), 3);
    EXPECT_EQ(records().size(), 2u);
}

// One failure of each kind the library logs, each through LogProcess after its level test.
struct LoggedFailure {
    // Ends up in the test's name, where GoogleTest takes only letters, digits and underscores.
    const char* name;
    LogCall::Kind kind;
    std::size_t zeroDigits;  // a ciphertext of so many '0's, decrypted with key_1024_a
};

void PrintTo(const LoggedFailure& failure, std::ostream* out)
{
    *out << failure.name;
}

class LoggedFailures : public SecondPlatform,
                       public ::testing::WithParamInterface<LoggedFailure> {};

TEST_P(LoggedFailures, GoThroughTheLevelTestFirstWithTheCallSite)
{
    const RsaKey key = rsaapi_test::loadKey("key_1024_a.pem");
    AutoPassword cipher(std::string(GetParam().zeroDigits, '0'));
    AutoPassword plain;
    TRsaAlgorithm::decrypt(cipher, plain, &key);

    const std::vector<LogCall> logged = records();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0].kind, GetParam().kind);
    EXPECT_FALSE(logged[0].text.empty());
    EXPECT_EQ(logged[0].file.compare(0, 4, "src/"), 0) << logged[0].file;
    // A parenthesis tells a full signature from the bare name that __func__ gives.
    EXPECT_NE(logged[0].function.find('('), std::string::npos) << logged[0].function;
    EXPECT_GT(logged[0].line, 0);
    expectLevelTestBeforeEachRecord();
}

// 256 digits make 128 bytes, one whole block for this key, so the text is well formed and the
// block itself is at fault; 257 digits cannot be paired into bytes.
INSTANTIATE_TEST_SUITE_P(
    Kinds, LoggedFailures,
    ::testing::Values(LoggedFailure{"ErrorOfABlockThatIsNoCiphertext", LogCall::error, 256},
                      LoggedFailure{"WarningOfAnOddLengthText", LogCall::warning, 257}),
    [](const ::testing::TestParamInfo<LoggedFailure>& info) { return info.param.name; });

TEST_F(SecondPlatform, LevelTestThatFailsStopsTheRecordAndChangesNoResult)
{
    // Errors are level 5, so 6 makes isBackDate answer false for them. Records are kept regardless
    // of level, so one written against that answer would add to the two level tests expected
    // below, one for each failed request.
    second_platform::setLowestLevel(6);
    const KeyServer server(rsaapi_test::loadKey("key_1024_a.pem"), {0xE0000042UL, 0xE0000042UL});
    AutoPassword plain(std::string("secret"));
    AutoPassword cipher;
    EXPECT_EQ(TRsaAlgorithm::encrypt(plain, cipher, nullptr), ERR_RSA_FAILED);
    EXPECT_EQ(server.requests(), 2);

    const std::vector<LogCall> calls = second_platform::keptCalls();
    ASSERT_EQ(calls.size(), 2u);
    for (const LogCall& call : calls) {
        EXPECT_EQ(call.kind, LogCall::levelTest);
        EXPECT_EQ(call.level, 5);
    }
}

TEST_F(SecondPlatform, ManyThreadsAtOnceAskForTheDefaultKeyOnceAndAllRoundTrip)
{
    const RsaKey served = rsaapi_test::loadKey("key_1024_a.pem");
    const RsaKey own = rsaapi_test::loadKey("key_1024_b.pem");
    const KeyServer server(served);
    constexpr int kThreads = 16;
    // Each thread writes only its own element, so no lock is needed.
    std::vector<int> wrong(kThreads, 0);
    rsaapi_test::runAtOnce(kThreads, [&](int thread) {
        for (int round = 0; round < 20; ++round) {
            // Lengths stay within 1 to 300: thread 15 in round 19 gives 574 % 300 + 1 = 275.
            const std::string password =
                rsaapi_test::patternBytes(static_cast<std::size_t>(1 + (thread * 37 + round) % 300),
                                          static_cast<unsigned>(thread + 1));
            // In round 0 the eight even threads compete for the first default key while the odd
            // ones use `own`; the roles swap each round.
            const RsaKey* key = (thread + round) % 2 == 0 ? nullptr : &own;
            AutoPassword plain(password);
            AutoPassword cipher;
            AutoPassword back;
            if (TRsaAlgorithm::encrypt(plain, cipher, key) != 0 ||
                TRsaAlgorithm::decrypt(cipher, back, key) != 0 ||
                rsaapi_test::bytesOf(back) != password) {
                ++wrong[static_cast<std::size_t>(thread)];
            }
        }
    });
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
    EXPECT_EQ(server.requests(), 1);
    EXPECT_TRUE(records().empty());
}

TEST(SecondPlatformContract, LibraryImportsFromThisPlatformExactlyTheContractsSymbols)
{
    // Equality works both ways: it fails on an import the contract lacks and on a contract entry
    // the library no longer imports.
    EXPECT_EQ(rsaapi_test::platformImports(RSAAPI_SHARED_LIBRARY, RSAAPI_OTHER_LIBRARIES),
              rsaapi_test::contractImports(RSAAPI_PLATFORM_CONTRACT));
}

}  // namespace
