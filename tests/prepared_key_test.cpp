// The default key, prepared once it has loaded, answers every call exactly as a caller's key with
// the same texts: the same results, outputs, failures and log records. Texts that are no key
// whose primes can be recovered are not prepared, and behave as they always did. Each case runs in
// a process of its own, since the default key is loaded once a process.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keys/key_manager.h"
#include "rsaapi.h"
#include "support/fake_key_server.h"
#include "support/forked_call.h"
#include "support/log_capture.h"
#include "support/test_keys.h"

namespace {

using rsaapi_test::bytesOf;
using rsaapi_test::FakeKeyServer;
using rsaapi_test::kPrevious;
using rsaapi_test::LogCapture;
using rsaapi_test::patternBytes;

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

Bn fromHex(const std::string& text)
{
    BIGNUM* number = nullptr;
    BN_hex2bn(&number, text.c_str());
    return Bn(number, &BN_free);
}

std::string toHex(const BIGNUM* number)
{
    char* text = BN_bn2hex(number);
    std::string result(text);
    OPENSSL_free(text);
    return result;
}

// d + 2: a private exponent that does not belong to e.
std::string plusTwo(const std::string& hex)
{
    Bn number = fromHex(hex);
    BN_add_word(number.get(), 2);
    return toHex(number.get());
}

// lcm(p - 1, q - 1) of a fixture, from its primes.
Bn lambdaOf(const std::string& pemName)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> file(
        BIO_new_file(rsaapi_test::dataPath(pemName).c_str(), "r"), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        file ? PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr,
        &EVP_PKEY_free);
    BIGNUM* p = nullptr;
    BIGNUM* q = nullptr;
    if (!key || EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, &p) != 1 ||
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, &q) != 1) {
        ADD_FAILURE() << "cannot read the primes of " << pemName;
    }
    Bn pMinusOne(p, &BN_free);
    Bn qMinusOne(q, &BN_free);
    BN_sub_word(pMinusOne.get(), 1);
    BN_sub_word(qMinusOne.get(), 1);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    Bn gcd(BN_new(), &BN_free);
    Bn product(BN_new(), &BN_free);
    Bn lambda(BN_new(), &BN_free);
    Bn rest(BN_new(), &BN_free);
    BN_gcd(gcd.get(), pMinusOne.get(), qMinusOne.get(), ctx.get());
    BN_mul(product.get(), pMinusOne.get(), qMinusOne.get(), ctx.get());
    BN_div(lambda.get(), rest.get(), product.get(), gcd.get(), ctx.get());
    return lambda;
}

// A working key of three primes.
RsaKey threePrimeKey()
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 3) != 1 ||
        EVP_PKEY_keygen(ctx.get(), &made) != 1) {
        ADD_FAILURE() << "three-prime key generation failed";
        return RsaKey();
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(made, &EVP_PKEY_free);
    const auto param = [&](const char* name) {
        BIGNUM* number = nullptr;
        EVP_PKEY_get_bn_param(key.get(), name, &number);
        Bn held(number, &BN_free);
        return toHex(held.get());
    };
    return RsaKey{param(OSSL_PKEY_PARAM_RSA_N), param(OSSL_PKEY_PARAM_RSA_E),
                  param(OSSL_PKEY_PARAM_RSA_D)};
}

// A working key of one prime: n prime, d the inverse of e modulo n - 1.
RsaKey primeModulusKey()
{
    Bn n(BN_new(), &BN_free);
    BN_generate_prime_ex(n.get(), 512, 0, nullptr, nullptr, nullptr);
    Bn nMinusOne(BN_dup(n.get()), &BN_free);
    BN_sub_word(nMinusOne.get(), 1);
    Bn e = fromHex("10001");
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    Bn d(BN_mod_inverse(nullptr, e.get(), nMinusOne.get(), ctx.get()), &BN_free);
    if (!d) {
        return primeModulusKey();  // 65537 divides n - 1: another prime
    }
    return RsaKey{toHex(n.get()), "10001", toHex(d.get())};
}

const RsaKey& key1024()
{
    static const RsaKey key = rsaapi_test::loadKey("key_1024_a.pem");
    return key;
}

struct KeyCase {
    const char* name;
    std::function<RsaKey()> texts;  // what the key server hands out
    bool prepared;                  // whether the default key is prepared from them
    bool consistent;                // whether their decryption gives the same every time
};

void PrintTo(const KeyCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<KeyCase> keyCases()
{
    const auto with = [](std::function<void(RsaKey&)> change) {
        return [change] {
            RsaKey key = key1024();
            change(key);
            return key;
        };
    };
    return {
        {"Key1024", [] { return key1024(); }, true, true},
        {"Key2048", [] { return rsaapi_test::loadKey("key_2048.pem"); }, true, true},
        {"Key512", [] { return rsaapi_test::loadKey("key_512.pem"); }, true, true},
        {"Modulus12Bytes", [] { return rsaapi_test::makeKey(96); }, true, true},
        {"UpperCaseTextsWithBlanksAround", with([](RsaKey& key) {
             for (char& c : key.modulus) {
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             }
             key.modulus = " " + key.modulus + "\r\n";
             key.privateExponent += "\n";
         }),
         true, true},
        {"AnotherPrivateExponentOfTheKey", with([](RsaKey& key) {
             Bn d = fromHex(key.privateExponent);
             BN_add(d.get(), d.get(), lambdaOf("key_1024_a.pem").get());
             key.privateExponent = toHex(d.get());
         }),
         true, true},
        // e = 1 with d = 1 + lambda belong together, but make no key: encryption is refused and
        // decryption gives the block itself, as they always did.
        {"PublicExponentOne", with([](RsaKey& key) {
             Bn d = lambdaOf("key_1024_a.pem");
             BN_add_word(d.get(), 1);
             key.publicExponent = "1";
             key.privateExponent = toHex(d.get());
         }),
         false, true},
        {"WrongPrivateExponent",
         with([](RsaKey& key) { key.privateExponent = plusTwo(key.privateExponent); }), false,
         false},
        {"WrongPublicExponent", with([](RsaKey& key) { key.publicExponent = "10003"; }), false,
         false},
        {"EvenPublicExponent", with([](RsaKey& key) { key.publicExponent = "10000"; }), false,
         false},
        {"NoPrivateExponent", with([](RsaKey& key) { key.privateExponent.clear(); }), false, false},
        {"NoPublicExponent", with([](RsaKey& key) { key.publicExponent.clear(); }), false, false},
        {"StrayCharacterInTheModulus", with([](RsaKey& key) { key.modulus.insert(100, "-"); }),
         false, true},
        {"ModulusFollowedByNonHex", with([](RsaKey& key) { key.modulus += "zz"; }), false, true},
        {"PrivateExponentNotHex", with([](RsaKey& key) { key.privateExponent += "g"; }), false,
         true},
        {"ModulusOverTheLimit",
         [] {
             return RsaKey{"1" + std::string(16384 / 4, 'f'), "3", "1"};
         },
         false, true},
        {"EmptyTexts", [] { return RsaKey(); }, false, true},
        {"PrimeModulus", primeModulusKey, false, true},
        {"ThreePrimes", threePrimeKey, false, true},
    };
}

// What one call did.
struct Outcome {
    int result = -1;
    std::string output;
    std::vector<LogProcess::Record> records;
};

Outcome decryptWith(const RsaKey* key, const AutoPassword& input)
{
    LogCapture log;
    AutoPassword output(kPrevious);
    Outcome outcome;
    outcome.result = TRsaAlgorithm::decrypt(input, output, key);
    outcome.output = bytesOf(output);
    outcome.records = log.records();
    return outcome;
}

void expectSame(const Outcome& defaultKey, const Outcome& callersKey, const std::string& what)
{
    EXPECT_EQ(defaultKey.result, callersKey.result) << what;
    EXPECT_EQ(defaultKey.output, callersKey.output) << what;
    ASSERT_EQ(defaultKey.records.size(), callersKey.records.size()) << what;
    for (std::size_t i = 0; i < defaultKey.records.size(); ++i) {
        const LogProcess::Record& a = defaultKey.records[i];
        const LogProcess::Record& b = callersKey.records[i];
        EXPECT_EQ(a.level, b.level) << what;
        EXPECT_EQ(a.hasCode, b.hasCode) << what;
        EXPECT_EQ(a.code, b.code) << what;
        EXPECT_EQ(a.text, b.text) << what;
        EXPECT_EQ(a.file, b.file) << what;
        EXPECT_EQ(a.function, b.function) << what;
        EXPECT_EQ(a.line, b.line) << what;
    }
}

// A null pointer with a length, which AutoPassword cannot hold.
class NullInput : public AutoPassword {
public:
    const char* getData() const override { return nullptr; }
    long getLength() const override { return 256; }
};

class SameAsCallersKey : public ::testing::TestWithParam<KeyCase> {
protected:
    void SetUp() override
    {
        texts = GetParam().texts();
        server.reset(new FakeKeyServer(texts, {0}));
        // The first call loads the key, and prepares it when it can be.
        AutoPassword ignored;
        TRsaAlgorithm::encrypt(AutoPassword("x"), ignored, nullptr);
        ASSERT_TRUE(TRsaKeyManager::instance()->loaded.load());
    }

    // Ciphertexts under the key's n, made with its e when it can encrypt, else with the fixture
    // it was changed from.
    std::string encryptText(const std::string& password)
    {
        AutoPassword text;
        if (TRsaAlgorithm::encrypt(AutoPassword(password), text, &texts) != 0) {
            TRsaAlgorithm::encrypt(AutoPassword(password), text, &key1024());
        }
        return bytesOf(text);
    }

    RsaKey texts;
    std::unique_ptr<FakeKeyServer> server;
};

TEST_P(SameAsCallersKey, PreparedExactlyWhenThePrimesCanBeRecovered)
{
    EXPECT_EQ(TRsaKeyManager::instance()->preparedKey() != nullptr, GetParam().prepared);
    EXPECT_EQ(TRsaKeyManager::instance()->preparedKey(), TRsaKeyManager::instance()->preparedKey())
        << "one prepared key for the process";
    EXPECT_EQ(server->requests(), 1);
}

TEST_P(SameAsCallersKey, EncryptionSucceedsAndFailsAlikeAndDecryptsEitherWay)
{
    const int k = rsaapi_test::modulusBytes(texts) > 0 ? rsaapi_test::modulusBytes(texts) : 128;
    const long b = k > 11 ? k - 11 : 1;
    for (long length : {0L, 1L, b - 1, b, b + 1, 2 * b, 2 * b + 1, 3 * b + 5}) {
        const std::string password =
            patternBytes(static_cast<std::size_t>(length), static_cast<unsigned>(length + 7));
        const std::string what = std::string(GetParam().name) + ", " + std::to_string(length);
        LogCapture log;
        AutoPassword byDefault(kPrevious);
        AutoPassword byCaller(kPrevious);
        const int defaultResult =
            TRsaAlgorithm::encrypt(AutoPassword(password), byDefault, nullptr);
        const int callerResult = TRsaAlgorithm::encrypt(AutoPassword(password), byCaller, &texts);
        ASSERT_EQ(defaultResult, callerResult) << what;
        EXPECT_TRUE(log.records().empty()) << what;
        if (defaultResult != 0) {
            EXPECT_EQ(bytesOf(byDefault), kPrevious) << what;
            continue;
        }
        EXPECT_EQ(byDefault.getLength(), byCaller.getLength()) << what;
        if (!GetParam().consistent) {
            continue;
        }
        // Each text decrypts with the other key, and both keys agree on it.
        for (const AutoPassword* text : {&byDefault, &byCaller}) {
            const Outcome withDefault = decryptWith(nullptr, *text);
            expectSame(withDefault, decryptWith(&texts, *text), what);
            if (GetParam().prepared) {
                EXPECT_EQ(withDefault.result, 0) << what;
                EXPECT_EQ(withDefault.output, password) << what;
            }
        }
    }
}

TEST_P(SameAsCallersKey, DecryptionGivesTheSameAnswersRecordsAndFailures)
{
    const std::string text = encryptText(patternBytes(300, 3));
    ASSERT_FALSE(text.empty());
    std::string upper = text;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const std::size_t half = text.size() / 2;
    std::string damagedSecondBlock = text;
    damagedSecondBlock[text.size() - 10] = damagedSecondBlock[text.size() - 10] == '0' ? '1' : '0';
    std::string notHex = text;
    notHex[17] = 'g';
    const RsaKey otherKey = rsaapi_test::loadKey("key_1024_b.pem");
    AutoPassword otherKeysText;
    TRsaAlgorithm::encrypt(AutoPassword("secret"), otherKeysText, &otherKey);

    struct Input {
        const char* what;
        std::string bytes;
    };
    // With texts that do not make a key, a decryption ends in a random block (d alone undoes
    // the crypto library's blinding only with the e it belongs to), which a padding check
    // refuses but for a chance of about 1 in 100000: two inputs only, each refused both ways.
    std::vector<Input> inputs = {
        {"several blocks of text", text},
        {"mismatched ciphertext", bytesOf(otherKeysText)},
    };
    if (GetParam().consistent) {
        const std::vector<Input> more = {
            {"a damaged last block", damagedSecondBlock},
            {"upper-case text", upper},
            {"raw blocks", rsaapi_test::fromHexText(text)},
            {"odd-length text", text + "7"},
            {"text that is not hexadecimal", notHex},
            {"fewer raw bytes than a block", rsaapi_test::fromHexText(text).substr(0, 100)},
            {"half the text", text.substr(0, half)},
            {"one short block", encryptText("pw").substr(0, 250)},
            {"empty input", std::string()},
        };
        inputs.insert(inputs.end(), more.begin(), more.end());
    }
    for (const Input& input : inputs) {
        const AutoPassword holder(input.bytes);
        expectSame(decryptWith(nullptr, holder), decryptWith(&texts, holder),
                   std::string(GetParam().name) + ", " + input.what);
    }
    const NullInput null;
    expectSame(decryptWith(nullptr, null), decryptWith(&texts, null), "null input");
}

INSTANTIATE_TEST_SUITE_P(DefaultKey, SameAsCallersKey, ::testing::ValuesIn(keyCases()),
                         [](const ::testing::TestParamInfo<KeyCase>& info) {
                             return info.param.name;
                         });

// The default key's preparer, through the key manager's seam: counts the attempts, and has the
// first few find no memory when asked to.
std::atomic<int> g_attempts{0};
std::atomic<int> g_attemptsWithoutMemory{0};

rsaapi::Preparation countingPreparer(const RsaKey& key, rsaapi::PreparedKeyPtr& prepared)
{
    ++g_attempts;
    if (g_attemptsWithoutMemory.fetch_sub(1) > 0) {
        return rsaapi::Preparation::tryAgain;
    }
    return rsaapi::prepareKey(key, prepared);
}

struct AttemptCase {
    const char* name;
    std::function<RsaKey()> texts;
    int withoutMemory;  // attempts that find no memory first
    bool prepared;      // whether the key is prepared in the end
};

void PrintTo(const AttemptCase& c, std::ostream* os)
{
    *os << c.name;
}

class PreparationAttempts : public ::testing::TestWithParam<AttemptCase> {};

// A key is prepared once a process, whether its primes can be recovered or not: only a try that
// found no memory is made again, by the next call.
TEST_P(PreparationAttempts, OnceForGoodAfterAnyTriesWithoutMemory)
{
    const AttemptCase& c = GetParam();
    const RsaKey texts = c.texts();
    FakeKeyServer server(texts, {0});
    TRsaKeyManager* manager = TRsaKeyManager::instance();
    ASSERT_TRUE(manager->loaded.load());
    ASSERT_EQ(g_attempts.load(), 0) << "loading prepares nothing";
    g_attemptsWithoutMemory.store(c.withoutMemory);
    manager->setPreparer(&countingPreparer);

    constexpr int kCalls = 6;
    AutoPassword text;
    ASSERT_EQ(TRsaAlgorithm::encrypt(AutoPassword("pw"), text, &key1024()), 0);
    for (int call = 0; call < kCalls; ++call) {
        AutoPassword out;
        if (call % 2 == 0) {
            TRsaAlgorithm::decrypt(text, out, nullptr);
        } else {
            TRsaAlgorithm::encrypt(AutoPassword("pw"), out, nullptr);
        }
        // Every call but those that found no memory goes on with what the first one left.
        EXPECT_EQ(g_attempts.load(), std::min(c.withoutMemory, call) + 1) << "call " << call;
    }
    // Then many calls at once try nothing more.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&text] {
            for (int call = 0; call < 4; ++call) {
                AutoPassword back;
                TRsaAlgorithm::decrypt(text, back, nullptr);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(g_attempts.load(), c.withoutMemory + 1);
    EXPECT_EQ(manager->preparedKey() != nullptr, c.prepared);
    EXPECT_EQ(g_attempts.load(), c.withoutMemory + 1);
}

INSTANTIATE_TEST_SUITE_P(
    DefaultKey, PreparationAttempts,
    ::testing::Values(
        AttemptCase{"Recoverable", [] { return key1024(); }, 0, true},
        AttemptCase{"PrimesCannotBeRecovered",
                    [] {
                        RsaKey key = key1024();
                        key.publicExponent = "10003";
                        return key;
                    },
                    0, false},
        AttemptCase{"NotAKeyAtAll",
                    [] {
                        return RsaKey{"zz", "3", "1"};
                    },
                    0, false},
        AttemptCase{"RecoverableAfterTwoTriesWithoutMemory", [] { return key1024(); }, 2, true},
        AttemptCase{"NotRecoverableAfterATryWithoutMemory", primeModulusKey, 1, false}),
    [](const ::testing::TestParamInfo<AttemptCase>& info) { return info.param.name; });

#if !defined(_WIN32)
// A preparer that holds the parent's preparation until released; in the child it holds nothing.
std::mutex g_holdMutex;
std::condition_variable g_holdChanged;
bool g_holding = true;
bool g_heldEntered = false;
std::atomic<bool> g_inChild{false};

rsaapi::Preparation holdingPreparer(const RsaKey& key, rsaapi::PreparedKeyPtr& prepared)
{
    ++g_attempts;
    if (!g_inChild.load()) {
        std::unique_lock<std::mutex> lock(g_holdMutex);
        g_heldEntered = true;
        g_holdChanged.notify_all();
        g_holdChanged.wait(lock, [] { return !g_holding; });
    }
    return rsaapi::prepareKey(key, prepared);
}

// A fork while another thread prepares the default key: that thread does not exist in the
// child, whose own calls then prepare the key rather than use the texts for good.
TEST(PreparedDefaultKeyAfterFork, ChildForkedDuringThePreparationPreparesTheKey)
{
    const RsaKey texts = key1024();
    FakeKeyServer server(texts, {0});
    TRsaKeyManager* manager = TRsaKeyManager::instance();
    ASSERT_TRUE(manager->loaded.load());
    manager->setPreparer(&holdingPreparer);
    AutoPassword text;
    ASSERT_EQ(TRsaAlgorithm::encrypt(AutoPassword(patternBytes(100)), text, &texts), 0);

    int parentCall = -1;
    std::thread preparing([&] {
        AutoPassword back;
        parentCall = TRsaAlgorithm::decrypt(text, back, nullptr);
    });
    {
        std::unique_lock<std::mutex> lock(g_holdMutex);
        ASSERT_TRUE(
            g_holdChanged.wait_for(lock, std::chrono::seconds(60), [] { return g_heldEntered; }));
    }
    const int child = rsaapi_test::resultInForkedChild(
        [&] {
            g_inChild.store(true);
            const int attemptsBefore = g_attempts.load();
            AutoPassword back;
            if (TRsaAlgorithm::decrypt(text, back, nullptr) != 0 ||
                bytesOf(back) != patternBytes(100)) {
                return 1;
            }
            if (manager->preparedKey() == nullptr) {
                return 2;
            }
            return g_attempts.load() == attemptsBefore + 1 ? 0 : 3;
        },
        rsaapi_test::kShortChildBound);
    {
        const std::lock_guard<std::mutex> lock(g_holdMutex);
        g_holding = false;
        g_holdChanged.notify_all();
    }
    preparing.join();

    EXPECT_EQ(child, 0) << "-1: the child's call did not end; 1: it failed; 2: no prepared key";
    EXPECT_EQ(parentCall, 0);
    EXPECT_NE(manager->preparedKey(), nullptr);
    EXPECT_EQ(g_attempts.load(), 1) << "the parent prepared once";
}
#endif

}  // namespace
