// The entry points as a caller uses them: exact round trips across block boundaries, the text
// form's length, random padding, the inputs and key texts that must fail and leave the output as
// it was, the modulus limit, and callers' holders that refuse, throw or keep their own bytes.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rsaapi.h"
#include "support/log_capture.h"
#include "support/test_keys.h"

namespace {

using rsaapi_test::bytesOf;
using rsaapi_test::LogCapture;
using rsaapi_test::patternBytes;

using rsaapi_test::kPrevious;

// Empty text passes, since no character is there to fail. "0af9" passes, while "0AF9" fails at
// 'A', so this pins the case of encrypt's output as well as its alphabet.
bool isLowercaseHex(const std::string& text)
{
    for (char c : text) {
        // The cast matters because isdigit is undefined for a negative char, which a raw byte of
        // 0x80 or more can be.
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) {
            return false;
        }
    }
    return true;
}

// The name also becomes the end of the test's name through the lambda given to the instantiation
// below, so it must be unique and hold only letters, digits and underscores.
struct KeyCase {
    const char* name;
    RsaKey key;
};

// googletest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure would show a dump of the struct's raw bytes in place of a readable key name.
void PrintTo(const KeyCase& c, std::ostream* os)
{
    *os << c.name;
}

class RoundTrip : public ::testing::TestWithParam<KeyCase> {};

// Every length around the block boundaries, zero bytes inside, decrypts to the same bytes.
TEST_P(RoundTrip, DecryptGivesBackExactlyTheBytesEncryptedAcrossBlockBoundaries)
{
    const RsaKey& key = GetParam().key;
    const long k = rsaapi_test::modulusBytes(key);
    // PKCS#1 v1.5 padding takes at least 11 bytes of each block, so b is the most password bytes
    // one block carries: 128 - 11 = 117 for a 1024-bit key, and a single byte for the 12-byte
    // modulus.
    const long b = k - 11;
    // With b = 117 these are 0, 1, 116, 117, 118, 233, 234, 235, 351 and 592 bytes. With b = 1
    // some of them coincide, as b - 1 is 0 and b is 1, which only repeats a length.
    for (long length : {0L, 1L, b - 1, b, b + 1, 2 * b - 1, 2 * b, 2 * b + 1, 3 * b, 5 * b + 7}) {
        const std::string password =
            patternBytes(static_cast<std::size_t>(length), static_cast<unsigned>(length + 1));
        AutoPassword text;
        ASSERT_EQ(TRsaAlgorithm::encrypt(AutoPassword(password), text, &key), 0) << length;
        // The count rounds up, so 118 bytes with b = 117 give (118 + 116) / 117 = 2 blocks. Zero
        // bytes are the exception: the formula alone would give no block, but an empty password
        // still takes one.
        const long blocks = length <= b ? 1 : (length + b - 1) / b;
        EXPECT_EQ(text.getLength(), 2 * blocks * k) << length;
        EXPECT_TRUE(isLowercaseHex(bytesOf(text)));

        // Starting from earlier content shows that decrypt replaces what the holder had; a result
        // merely added to it would fail the comparison.
        AutoPassword decrypted(kPrevious);
        ASSERT_EQ(TRsaAlgorithm::decrypt(text, decrypted, &key), 0) << length;
        EXPECT_EQ(bytesOf(decrypted), password) << length;
    }
}

// The moduli range from one password byte a block to 245, so the same lengths in terms of b run
// through many tiny blocks as well as a few large ones.
INSTANTIATE_TEST_SUITE_P(
    Keys, RoundTrip,
    ::testing::Values(KeyCase{"Modulus12Bytes", rsaapi_test::makeKey(96)},
                      KeyCase{"Modulus512Bits", rsaapi_test::loadKey("key_512.pem")},
                      KeyCase{"Modulus1024Bits", rsaapi_test::loadKey("key_1024_a.pem")},
                      KeyCase{"Modulus2048Bits", rsaapi_test::loadKey("key_2048.pem")}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

// With these 1024-bit keys a block is k = 128 bytes and carries up to b = 117 password bytes; the
// numbers in the tests below follow from that. googletest builds a new fixture for each test, so a
// test cannot change the keys for another.
class Cipher1024 : public ::testing::Test {
protected:
    const RsaKey key = rsaapi_test::loadKey("key_1024_a.pem");
    const RsaKey otherKey = rsaapi_test::loadKey("key_1024_b.pem");

    std::string encryptText(const std::string& password)
    {
        AutoPassword text;
        // EXPECT is used because googletest's ASSERT macros return without a value and do not
        // compile in a function that returns a string. After a failure the caller therefore still
        // goes on, with whatever the holder has.
        EXPECT_EQ(TRsaAlgorithm::encrypt(AutoPassword(password), text, &key), 0);
        return bytesOf(text);
    }

    // Decrypts `input` into a holder that had previous content; the holder is returned.
    int decryptInto(const std::string& input, AutoPassword& output, const RsaKey& with)
    {
        // The content is reset on each call, so a caller may pass a fresh holder and, after a
        // failure, compare it with kPrevious to see that nothing was written. The return value is
        // decrypt's own status.
        output.setData(kPrevious.data(), static_cast<long>(kPrevious.size()));
        return TRsaAlgorithm::decrypt(AutoPassword(input), output, &with);
    }
};

TEST_F(Cipher1024, TextLengthFollowsTheBlockCount)
{
    // 117 bytes fill one block and 234 fill two, so one byte more adds a block each time. Each
    // block gives 2 * 128 = 256 characters: 118 bytes make 2 blocks and 512 characters, 235 make 3
    // and 768.
    const struct {
        std::size_t password;
        long characters;
    } sizes[] = {{10, 256}, {117, 256}, {118, 512}, {234, 512}, {235, 768}};
    for (const auto& size : sizes) {
        EXPECT_EQ(static_cast<long>(encryptText(patternBytes(size.password)).size()),
                  size.characters)
            << size.password << " bytes";
    }
}

// Equal texts for equal passwords would show anyone reading them that two passwords are the same.
// The random bytes in each block's padding prevent that, and decryption drops them again.
TEST_F(Cipher1024, PaddingIsRandomSoTwoEncryptionsDifferAndBothDecrypt)
{
    const std::string first = encryptText("same password");
    const std::string second = encryptText("same password");
    EXPECT_NE(first, second);
    for (const std::string& text : {first, second}) {
        AutoPassword out;
        ASSERT_EQ(decryptInto(text, out, key), 0);
        EXPECT_EQ(bytesOf(out), "same password");
    }
}

// A holder with no data at all is not the same as an empty password. Encrypting it succeeds and
// clears the output, previous content included, while decrypting it fails, leaves the output alone
// and logs nothing.
TEST_F(Cipher1024, NullInputEncryptsToAnEmptyResultAndDoesNotDecrypt)
{
    AutoPassword text(kPrevious);
    EXPECT_EQ(TRsaAlgorithm::encrypt(AutoPassword(), text, &key), 0);
    EXPECT_EQ(text.getData(), nullptr);
    EXPECT_EQ(text.getLength(), 0);

    LogCapture log;
    AutoPassword out(kPrevious);
    EXPECT_EQ(TRsaAlgorithm::decrypt(AutoPassword(), out, &key), ERR_RSA_FAILED);
    EXPECT_EQ(bytesOf(out), kPrevious);
    EXPECT_TRUE(log.records().empty());
}

// A non-null pointer with length 0 is a real, empty password. It becomes one block that holds just
// padding, 256 characters, and comes back as non-null data of length 0, so the difference from a
// null holder survives the round trip.
TEST_F(Cipher1024, ZeroLengthInputEncryptsToOneBlockAndDoesNotDecrypt)
{
    const AutoPassword empty("", 0);
    AutoPassword text;
    ASSERT_EQ(TRsaAlgorithm::encrypt(empty, text, &key), 0);
    EXPECT_EQ(text.getLength(), 256);
    AutoPassword back;
    ASSERT_EQ(decryptInto(bytesOf(text), back, key), 0);
    EXPECT_NE(back.getData(), nullptr);
    EXPECT_EQ(back.getLength(), 0);

    LogCapture log;
    AutoPassword out(kPrevious);
    EXPECT_EQ(TRsaAlgorithm::decrypt(empty, out, &key), ERR_RSA_FAILED);
    EXPECT_EQ(bytesOf(out), kPrevious);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(Cipher1024, MismatchedKeyFailsAndLeavesTheOutputAsItWas)
{
    LogCapture log;
    AutoPassword out;
    // The text is encrypted while the log is already captured, so the single record expected below
    // also shows that a successful encryption writes none.
    EXPECT_EQ(decryptInto(encryptText("secret"), out, otherKey), ERR_RSA_FAILED);
    EXPECT_EQ(bytesOf(out), kPrevious);
    ASSERT_EQ(log.records().size(), 1u);
    // "secret" fits in one block, so its 256 characters are 128 bytes of ciphertext, and that byte
    // count is what the record's code is expected to hold.
    EXPECT_EQ(log.records()[0].code, 128u);
}

TEST_F(Cipher1024, DisabledErrorLevelWritesNothingAndFailsTheSame)
{
    LogCapture log;
    // The failure is the same one that writes a record in the test above. Raising the threshold
    // may silence the record, but must change neither the status nor the untouched output.
    LogProcess::setThreshold(6);
    AutoPassword out;
    EXPECT_EQ(decryptInto(encryptText("secret"), out, otherKey), ERR_RSA_FAILED);
    EXPECT_EQ(bytesOf(out), kPrevious);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(Cipher1024, UpperCaseTextAndRawCiphertextDecryptToo)
{
    // 140 bytes are more than the 117 of one block, so both input forms are tried over two blocks:
    // 512 characters as text, 256 bytes as raw ciphertext.
    const std::string password = patternBytes(140);
    const std::string text = encryptText(password);
    std::string upper = text;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    for (const std::string& input : {upper, rsaapi_test::fromHexText(text)}) {
        AutoPassword out;
        ASSERT_EQ(decryptInto(input, out, key), 0);
        EXPECT_EQ(bytesOf(out), password);
    }
}

TEST_F(Cipher1024, OddLengthTextWarnsAndIgnoresTheLastCharacter)
{
    LogCapture log;
    AutoPassword out;
    // The added '7' is itself a hexadecimal digit, so the input still reads as text. Its length is
    // 257, the number in the warning, and dropping the last character leaves the valid 256.
    ASSERT_EQ(decryptInto(encryptText("pw") + "7", out, key), 0);
    EXPECT_EQ(bytesOf(out), "pw");
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].level, 4);
    EXPECT_EQ(log.records()[0].text, "[fromHex]0 != len % 2, len = 257, ");
}

TEST_F(Cipher1024, TextThatIsNotHexadecimalIsReadAsRawBytesAndFails)
{
    std::string text = encryptText("pw");
    // One character outside the alphabet changes how the whole input is read: not 128 bytes from
    // 256 digits, but 256 raw bytes. The record's code below tells the two readings apart.
    text[17] = 'g';
    LogCapture log;
    AutoPassword out;
    EXPECT_EQ(decryptInto(text, out, key), ERR_RSA_FAILED);
    EXPECT_EQ(bytesOf(out), kPrevious);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].code, 256u) << "the 256 characters were taken as raw bytes";
}

TEST_F(Cipher1024, KeysUnderTheLimitFailBothWays)
{
    // The last modulus is 22 digits, thus 88 bits or 11 bytes, and 11 - 11 leaves no room for even
    // one password byte. The 12-byte modulus in RoundTrip is the smallest that does.
    const RsaKey keys[] = {{"", "", ""}, {"not hex", "", ""}, {std::string(22, 'f'), "3", "1"}};
    for (const RsaKey& bad : keys) {
        AutoPassword text(kPrevious);
        EXPECT_EQ(TRsaAlgorithm::encrypt(AutoPassword("pw"), text, &bad), ERR_RSA_FAILED);
        EXPECT_EQ(bytesOf(text), kPrevious);
        AutoPassword out;
        EXPECT_EQ(decryptInto(encryptText("pw"), out, bad), ERR_RSA_FAILED);
        EXPECT_EQ(bytesOf(out), kPrevious);
    }
}

// A caller's holder whose length is out of contract.
class NegativeLength : public AutoPassword {
public:
    // The base really holds three bytes, so the data pointer is not null and the refusal has to
    // come from the length, not from the path for a null holder.
    NegativeLength() : AutoPassword("abc", 3) {}
    long getLength() const override { return -3; }
};

TEST_F(Cipher1024, NegativeInputLengthFailsBothWays)
{
    AutoPassword out(kPrevious);
    EXPECT_EQ(TRsaAlgorithm::encrypt(NegativeLength(), out, &key), ERR_RSA_FAILED);
    EXPECT_EQ(TRsaAlgorithm::decrypt(NegativeLength(), out, &key), ERR_RSA_FAILED);
    // Neither call resets the holder, so this one check covers both of them.
    EXPECT_EQ(bytesOf(out), kPrevious);
}

// A caller's holder that refuses to take a result.
class RefusingOutput : public AutoPassword {
public:
    void setData(const char*, long) override { throw std::runtime_error("refused"); }
};

TEST_F(Cipher1024, ExceptionFromTheCallersHolderPassesThroughAndReleasesTheBuffer)
{
    RefusingOutput out;
    EXPECT_THROW(TRsaAlgorithm::encrypt(AutoPassword("pw"), out, &key), std::runtime_error);
    // The text must be valid ciphertext, since a failed decryption would return its status before
    // reaching setData, and nothing would be thrown. The exception must come out as it is, not
    // turned into ERR_RSA_FAILED.
    EXPECT_THROW(TRsaAlgorithm::decrypt(AutoPassword(encryptText("pw")), out, &key),
                 std::runtime_error);
    // The sanitized build's leak check fails this test if the local buffer was not released.
}

// Keys whose texts are not a usable key for encryption: each must fail, never "succeed" with
// ciphertext that loses the password, shows it, or can never be decrypted.
TEST_F(Cipher1024, EncryptionRefusesUnusableKeyTexts)
{
    const std::string& n = key.modulus;
    // Each row spoils one text. With e = 1 the ciphertext equals the padded block; an even e has
    // no inverse modulo the even lcm(p - 1, q - 1), so no d could decrypt. A reader that stopped
    // at the stray '-' would take 100 digits, a 400-bit modulus, and encrypt under the wrong key.
    const struct {
        const char* why;
        RsaKey key;
    } cases[] = {
        {"empty e", {n, "", key.privateExponent}},
        {"e = 0", {n, "0", key.privateExponent}},
        {"e with a 0x prefix", {n, "0x10001", key.privateExponent}},
        {"e not hexadecimal", {n, "xyz", key.privateExponent}},
        {"e = 1 leaves the padded password in the clear", {n, "1", key.privateExponent}},
        {"even e = 2", {n, "2", key.privateExponent}},
        {"even e = 0x10000", {n, "10000", key.privateExponent}},
        {"stray character inside n", {n.substr(0, 100) + "-" + n.substr(100), "10001", ""}},
        {"n followed by non-hex", {n + "zz", "10001", ""}},
        {"negative n", {"-" + n, "10001", ""}},
        {"n with a 0x prefix", {"0x" + n, "10001", ""}},
        {"n of whitespace only", {" \t\r\n", "10001", ""}},
        {"whitespace inside n", {n.substr(0, 100) + " " + n.substr(100), "10001", ""}},
        {"d not hexadecimal", {n, "10001", key.privateExponent + "g"}},
    };
    for (const auto& c : cases) {
        LogCapture log;
        AutoPassword text(kPrevious);
        EXPECT_EQ(TRsaAlgorithm::encrypt(AutoPassword("password"), text, &c.key), ERR_RSA_FAILED)
            << c.why;
        EXPECT_EQ(bytesOf(text), kPrevious) << c.why;
        EXPECT_TRUE(log.records().empty()) << c.why << ": refused before any block call";
    }
}

TEST_F(Cipher1024, DecryptionRefusesMalformedKeyTexts)
{
    const std::string text = encryptText("password");
    const std::string& n = key.modulus;
    const std::string& d = key.privateExponent;
    // The ciphertext is good and made with the unspoiled key, so a failure here comes from the key
    // texts. The faults sit at the start, inside and at the end of a number, to catch a reader
    // that stops at the first bad character.
    const RsaKey malformed[] = {
        {n.substr(0, 100) + "-" + n.substr(100), "10001", d},
        {n + "zz", "10001", d},
        {n, "10001", "-" + d},
        {n, "10001", d.substr(0, 50) + "x" + d.substr(50)},
    };
    for (const RsaKey& bad : malformed) {
        AutoPassword out;
        EXPECT_EQ(decryptInto(text, out, bad), ERR_RSA_FAILED);
        EXPECT_EQ(bytesOf(out), kPrevious);
    }
}

// A key text read from a file keeps its line ending, or comes with blanks around it.
TEST_F(Cipher1024, KeyTextsWithWhitespaceAroundThemWork)
{
    // Blanks are accepted around a number but not inside it, as the refusal cases above require.
    // Decrypting with the plain key as well shows that the padded texts are read as the same
    // numbers, not merely as some usable key.
    const RsaKey padded{" \t" + key.modulus + "\r\n", "10001\n", "\n" + key.privateExponent + " "};
    AutoPassword text;
    ASSERT_EQ(TRsaAlgorithm::encrypt(AutoPassword("password"), text, &padded), 0);
    AutoPassword back;
    ASSERT_EQ(TRsaAlgorithm::decrypt(text, back, &key), 0);
    EXPECT_EQ(bytesOf(back), "password");
    AutoPassword again;
    ASSERT_EQ(TRsaAlgorithm::decrypt(text, again, &padded), 0);
    EXPECT_EQ(bytesOf(again), "password");
}

// A modulus over 16384 bits is refused both ways before any RSA work, so no block is tried and no
// block record is written; one of exactly 16384 bits is still used. The moduli are not real keys
// (d = 1), which is enough to tell whether a block call was made.
TEST(ModulusLimit, OverSixteenThousandBitsIsRefusedBothWaysBeforeAnyRsaWork)
{
    // 4096 digits of four bits, the first one 'f', make exactly 16384 bits or 2048 bytes. Putting
    // a "1" in front adds a single bit, giving 16385, the smallest size over the limit.
    const std::string atLimit(16384 / 4, 'f');
    const std::string overLimit = "1" + atLimit;
    const std::string huge(100000, 'c');
    // These 4096 digits are 2048 bytes of 0x11, one full block and a number below the modulus.
    // With d = 1 the block decrypts to itself, and as it does not start with the padding's 00 02
    // it fails, but only after a block call.
    const std::string ciphertext(2 * 2048, '1');

    {
        const RsaKey key{atLimit, "3", "1"};
        AutoPassword text;
        EXPECT_EQ(TRsaAlgorithm::encrypt(AutoPassword("pw"), text, &key), 0);
        EXPECT_EQ(text.getLength(), 2 * 2048);
        LogCapture log;
        AutoPassword out;
        EXPECT_EQ(TRsaAlgorithm::decrypt(AutoPassword(ciphertext), out, &key), ERR_RSA_FAILED);
        EXPECT_EQ(log.records().size(), 1u) << "a block was tried at the limit";
    }
    for (const std::string& modulus : {overLimit, huge}) {
        const RsaKey key{modulus, "3", "1"};
        LogCapture log;
        AutoPassword text(kPrevious);
        EXPECT_EQ(TRsaAlgorithm::encrypt(AutoPassword("pw"), text, &key), ERR_RSA_FAILED);
        EXPECT_EQ(bytesOf(text), kPrevious);
        AutoPassword out(kPrevious);
        EXPECT_EQ(TRsaAlgorithm::decrypt(AutoPassword(ciphertext), out, &key), ERR_RSA_FAILED);
        EXPECT_EQ(bytesOf(out), kPrevious);
        // The status is the same as for the failed block at the limit, so the empty log is what
        // shows that no block was tried.
        EXPECT_TRUE(log.records().empty()) << modulus.size() << " digits";
    }
}

// A caller's holder that reports a length whose ciphertext text could not be counted in a long.
class ImpossibleLength : public AutoPassword {
public:
    // The buffer behind this holder is just three bytes long, so the refusal has to come before
    // the password is read: reading up to the reported length would run past the buffer.
    explicit ImpossibleLength(long length) : AutoPassword("abc", 3), m_length(length) {}
    long getLength() const override { return m_length; }

private:
    long m_length;
};

TEST_F(Cipher1024, PasswordWhoseTextCouldNotBeCountedIsRefusedBeforeAnyAllocation)
{
    // b = 117, k = 128: blocks x k still fits in a long, twice that does not.
    const long blocksThatFit = LONG_MAX / 2 / 128;
    const long length = 117 * blocksThatFit;
    AutoPassword text(kPrevious);
    // The exception reaches the caller as bad_alloc instead of becoming ERR_RSA_FAILED, and the
    // output keeps its earlier content. The product that makes the length cannot overflow, since
    // 117 is below the 128 divided by before.
    EXPECT_THROW(TRsaAlgorithm::encrypt(ImpossibleLength(length), text, &key), std::bad_alloc);
    EXPECT_EQ(bytesOf(text), kPrevious);
}

// A caller's holder that keeps its bytes in a string of its own, not in the base's buffer.
class StringHolder : public AutoPassword {
public:
    // Nothing is handed to the base's constructor, so the base's own buffer never sees these
    // bytes. Code that read that buffer directly, not through the virtual getters, would find no
    // password.
    explicit StringHolder(std::string bytes) : m_bytes(std::move(bytes)) {}
    const char* getData() const override { return m_bytes.data(); }
    long getLength() const override { return static_cast<long>(m_bytes.size()); }
    void setData(const char* data, long length) override
    {
        m_bytes.assign(data, static_cast<std::size_t>(length));
    }

private:
    std::string m_bytes;
};

TEST(AutoPasswordCopy, CopiesWhatADerivedHolderHolds)
{
    // The length is given because the bytes hold a zero: 4 + 1 + 4 = 9. Building the string from
    // the literal alone would stop after "pass", and a copy that cut at the zero would go
    // unnoticed.
    const std::string bytes("pass\0word", 9);
    const StringHolder derived(bytes);
    const AutoPassword copy(derived);
    EXPECT_EQ(bytesOf(copy), bytes);

    AutoPassword assigned(kPrevious);
    assigned = derived;
    EXPECT_EQ(bytesOf(assigned), bytes);

    StringHolder target("old");
    // The cast picks the base's assignment operator. StringHolder's own implicit one hides it and
    // takes a StringHolder, which a plain AutoPassword does not convert to.
    static_cast<AutoPassword&>(target) = copy;
    EXPECT_EQ(bytesOf(target), bytes) << "assignment stores through the target's setData";
}

TEST(TRsaAlgorithmAssignment, CopiesNothingAndReturnsTheObjectAssignedTo)
{
    TRsaAlgorithm a;
    const TRsaAlgorithm b;
    // Comparing addresses shows that a reference to the left-hand object comes back, not a copy of
    // it.
    EXPECT_EQ(&(a = b), &a);
}

}  // namespace
