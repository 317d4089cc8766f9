// The block engine on its own: ciphertext in whole blocks of the modulus length, inputs turned
// away without a record, a block the crypto library refuses or cannot decrypt recorded with the
// bytes left as its code, both input forms, the smallest keys, and short raw blocks whose result
// fits or does not.
#include "cipher/block_cipher.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cipher/hex_buffer.h"
#include "support/log_capture.h"
#include "support/test_keys.h"

namespace {

using rsaapi_test::LogCapture;
using rsaapi_test::patternBytes;

// One call of an engine function on a fresh record, as the entry points make it.
struct EngineResult {
    AutoPasswordEx out;
    std::string bytes() const
    {
        return out.data == nullptr ? std::string()
                                   : std::string(out.data, static_cast<std::size_t>(out.length));
    }
};

void runEncrypt(const RsaKey& key, const std::string& input, EngineResult& result)
{
    result.out.length = static_cast<long>(input.size());
    rsaapi::encrypt(key, input.data(), result.out.length, result.out.data);
}

void runDecrypt(const RsaKey& key, const std::string& input, EngineResult& result)
{
    result.out.length = static_cast<long>(input.size());
    rsaapi::decrypt(key, input.data(), result.out.length, result.out.data);
}

class Engine1024 : public ::testing::Test {
protected:
    const RsaKey key = rsaapi_test::loadKey("key_1024_a.pem");
    const RsaKey otherKey = rsaapi_test::loadKey("key_1024_b.pem");

    std::string ciphertext(const std::string& password)
    {
        EngineResult result;
        runEncrypt(key, password, result);
        EXPECT_GE(result.out.length, 0);
        return result.bytes();
    }
};

TEST_F(Engine1024, CiphertextIsWholeBlocksOfTheModulusLength)
{
    const struct {
        long password;
        long ciphertext;
    } sizes[] = {{0, 128}, {117, 128}, {118, 256}, {234, 256}, {235, 384}};
    for (const auto& size : sizes) {
        EngineResult result;
        runEncrypt(key, patternBytes(static_cast<std::size_t>(size.password)), result);
        EXPECT_EQ(result.out.length, size.ciphertext) << "password of " << size.password;
    }
}

TEST_F(Engine1024, EncryptOfNullInputGivesLengthZeroAndNoRecord)
{
    LogCapture log;
    long length = 5;
    char* untouched = nullptr;
    rsaapi::encrypt(key, nullptr, length, untouched);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(untouched, nullptr);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(Engine1024, EncryptOfNegativeLengthFails)
{
    LogCapture log;
    long length = -3;
    char* output = nullptr;
    rsaapi::encrypt(key, "abc", length, output);
    EXPECT_EQ(length, -1);
    EXPECT_EQ(output, nullptr);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(Engine1024, DecryptTurnsAwayNullAndEmptyInputsWithoutARecord)
{
    LogCapture log;
    char sentinel[1] = {'x'};
    const struct {
        const char* input;
        long length;
    } inputs[] = {{nullptr, 256}, {"00", 0}, {"00", -1}};
    for (const auto& input : inputs) {
        long length = input.length;
        char* output = sentinel;
        rsaapi::decrypt(key, input.input, length, output);
        EXPECT_EQ(length, -1);
        EXPECT_EQ(output, sentinel) << "the output reference stays untouched";
    }
    EXPECT_TRUE(log.records().empty());
}

TEST(EngineBlockFailure, EncryptionBlockRefusedByTheCryptoLibraryFailsWithItsResultAsCode)
{
    // Past the size limit, but a key the crypto library will not use: an even modulus, and a
    // public exponent larger than the modulus.
    const std::string modulus = std::string(126, 'f') + "fe";
    const RsaKey keys[] = {{modulus, "10001", "1"}, {std::string(128, '7'), modulus + "ff", "1"}};
    for (const RsaKey& key : keys) {
        LogCapture log;
        EngineResult result;
        runEncrypt(key, patternBytes(200), result);
        EXPECT_EQ(result.out.length, -1);
        EXPECT_EQ(result.out.data, nullptr);

        const auto records = log.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, 5);
        EXPECT_EQ(records[0].code, static_cast<unsigned int>(-1));
        EXPECT_EQ(records[0].text, "[RSA_public_encrypt] failed");
        EXPECT_NE(records[0].function.find("encrypt"), std::string::npos);
    }
}

TEST_F(Engine1024, DamagedSecondBlockFailsWithTheBytesLeftAsCode)
{
    std::string raw = ciphertext(patternBytes(200));
    ASSERT_EQ(raw.size(), 256u);
    raw[128 + 5] = static_cast<char>(raw[128 + 5] ^ 0x40);

    LogCapture log;
    EngineResult result;
    runDecrypt(key, rsaapi_test::toHexText(raw), result);
    EXPECT_EQ(result.out.length, -1);
    EXPECT_EQ(result.out.data, nullptr);

    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 5);
    EXPECT_TRUE(records[0].hasCode);
    EXPECT_EQ(records[0].code, 128u);
    EXPECT_EQ(records[0].text, "[RSA_private_decrypt] failed");
    EXPECT_NE(records[0].function.find("decrypt"), std::string::npos);
}

TEST_F(Engine1024, MismatchedKeyIsRefusedByThePaddingCheck)
{
    const std::string text = rsaapi_test::toHexText(ciphertext("secret"));
    LogCapture log;
    EngineResult result;
    runDecrypt(otherKey, text, result);
    EXPECT_EQ(result.out.length, -1);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].code, 128u) << "a count of decoded bytes, not of characters";
}

TEST_F(Engine1024, InputShorterThanTwoBlocksOfTextIsReadAsRawBlocks)
{
    // 255 bytes: a valid raw block and 127 bytes that do not decrypt. The code shows that the
    // second block was read as the 127 raw bytes left.
    const std::string input = ciphertext("pw") + std::string(127, '\x01');
    LogCapture log;
    EngineResult result;
    runDecrypt(key, input, result);
    EXPECT_EQ(result.out.length, -1);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].code, 127u);
}

// Leaves a freed block of `size` bytes, every byte 0xa5, where the allocator looks first for the
// next block of that size: a buffer that is not cleared shows it instead of a fresh page's zeros.
void dirtyNextAllocation(std::size_t size)
{
    // Called through a volatile pointer, so that the compiler keeps the block and its filling.
    static void* (*volatile fill)(void*, int, std::size_t) = std::memset;
    std::unique_ptr<char[]> block(new char[size]);
    fill(block.get(), 0xa5, size);
}

TEST_F(Engine1024, RawAndTextFormsDecryptToThePasswordFollowedByZeros)
{
    const std::string password = patternBytes(50);
    const std::string raw = ciphertext(password);
    for (const std::string& input : {raw, rsaapi_test::toHexText(raw)}) {
        EngineResult result;
        dirtyNextAllocation(input.size());
        runDecrypt(key, input, result);
        ASSERT_EQ(result.bytes(), password);
        // The buffer is as long as the input; what follows the password is zeros to its end.
        const char* const buffer = result.out.data;
        EXPECT_EQ(std::count(buffer + password.size(), buffer + input.size(), '\0'),
                  static_cast<std::ptrdiff_t>(input.size() - password.size()))
            << "zeros after the password, " << input.size() << "-byte input";
    }
}

TEST(EngineKeyLimits, KeysUnderTwelveModulusBytesFailBothWaysWithoutABlockCall)
{
    const std::string elevenBytes(22, 'f');
    const RsaKey keys[] = {
        {"", "", ""},             // the default key before any fetch
        {"zz", "10001", "1"},     // not hexadecimal: reads as zero
        {elevenBytes, "3", "1"},  // k = 11: no room for a password byte
        {"c5", "3", "1"},         // k = 1
    };
    LogCapture log;
    for (const RsaKey& key : keys) {
        EngineResult encrypted;
        runEncrypt(key, "password", encrypted);
        EXPECT_EQ(encrypted.out.length, -1) << key.modulus;
        EXPECT_EQ(encrypted.out.data, nullptr);

        for (const std::string& input : {std::string("00"), std::string(64, '0')}) {
            EngineResult decrypted;
            runDecrypt(key, input, decrypted);
            EXPECT_EQ(decrypted.out.length, -1) << key.modulus;
            EXPECT_EQ(decrypted.out.data, nullptr);
        }
    }
    EXPECT_TRUE(log.records().empty()) << "no block call was made";
}

TEST(EngineKeyLimits, TwelveModulusBytesCarryOnePasswordByteABlock)
{
    const RsaKey key = rsaapi_test::makeKey(96);
    ASSERT_EQ(rsaapi_test::modulusBytes(key), 12);
    const std::string password = patternBytes(5);

    EngineResult encrypted;
    runEncrypt(key, password, encrypted);
    ASSERT_EQ(encrypted.out.length, 5 * 12);

    EngineResult decrypted;
    runDecrypt(key, encrypted.bytes(), decrypted);
    EXPECT_EQ(decrypted.bytes(), password);
}

// A raw ciphertext shorter than the password it yields. With private exponent 3 the cube of a
// small number c (no reduction modulo n) can be a well-padded block, so c's few bytes are a valid
// ciphertext. Searches for one whose password length passes `wanted`.
struct ShortCiphertext {
    std::string raw;
    std::string password;
};

ShortCiphertext findShortCiphertext(int k,
                                    bool (*wanted)(std::size_t rawBytes, std::size_t passwordBytes))
{
    using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    Bn c(BN_new(), &BN_free);
    Bn cube(BN_new(), &BN_free);
    const int bits = (8 * (k - 2) + 1) / 3 + 1;
    std::vector<unsigned char> block(static_cast<std::size_t>(k));
    for (int attempt = 0; attempt < 200000; ++attempt) {
        BN_rand(c.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
        BN_sqr(cube.get(), c.get(), ctx.get());
        BN_mul(cube.get(), cube.get(), c.get(), ctx.get());
        if (BN_num_bytes(cube.get()) > k) {
            continue;
        }
        BN_bn2binpad(cube.get(), block.data(), k);
        if (block[0] != 0 || block[1] != 2) {
            continue;
        }
        std::size_t separator = 2;
        while (separator < block.size() && block[separator] != 0) {
            ++separator;
        }
        if (separator < 10 || separator == block.size()) {
            continue;
        }
        std::string raw(static_cast<std::size_t>(BN_num_bytes(c.get())), '\0');
        BN_bn2bin(c.get(), reinterpret_cast<unsigned char*>(&raw[0]));
        std::string password(block.begin() + static_cast<long>(separator) + 1, block.end());
        if (wanted(raw.size(), password.size())) {
            return ShortCiphertext{raw, password};
        }
    }
    return ShortCiphertext{};
}

class EngineOutputRoom : public ::testing::Test {
protected:
    const RsaKey key = rsaapi_test::makeKey(512, 3);
};

TEST_F(EngineOutputRoom, ShortRawBlockWhoseResultFitsDecrypts)
{
    const ShortCiphertext sample = findShortCiphertext(
        64, [](std::size_t raw, std::size_t password) { return password <= raw; });
    ASSERT_FALSE(sample.raw.empty());
    ASSERT_LT(sample.raw.size(), 64u - 11u) << "shorter than the room the crypto library wants";

    EngineResult result;
    runDecrypt(key, sample.raw, result);
    EXPECT_EQ(result.bytes(), sample.password);
}

TEST_F(EngineOutputRoom, ShortRawBlockWhoseResultDoesNotFitFailsAsABlock)
{
    const ShortCiphertext sample = findShortCiphertext(
        64, [](std::size_t raw, std::size_t password) { return password > raw; });
    ASSERT_FALSE(sample.raw.empty());

    LogCapture log;
    EngineResult result;
    runDecrypt(key, sample.raw, result);
    EXPECT_EQ(result.out.length, -1);
    EXPECT_EQ(result.out.data, nullptr);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].text, "[RSA_private_decrypt] failed");
    EXPECT_EQ(log.records()[0].code, sample.raw.size());
}

}  // namespace
