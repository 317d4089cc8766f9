// AutoPasswordEx's text forms: toHex's lowercase digits and its refusal of a length it cannot
// double, fromHex's decoded bytes or verbatim text with its odd-length warning, and round trips.
#include "cipher/hex_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "support/log_capture.h"
#include "support/test_keys.h"

namespace {

using rsaapi_test::LogCapture;

// Gives a record `bytes` in a buffer of exactly that size, as the block engine does.
void fill(AutoPasswordEx& record, const std::string& bytes)
{
    // An empty `bytes` still gets a one-byte buffer, so the record has storage even at length 0.
    // No zero byte is written after the data, so a reader that ran past `length` would leave the
    // buffer.
    record.data = new char[std::max<std::size_t>(bytes.size(), 1)];
    std::memcpy(record.data, bytes.data(), bytes.size());
    record.length = static_cast<long>(bytes.size());
}

// Reads by `length` and not up to a zero byte, so embedded zeros take part in the comparisons.
std::string contents(const AutoPasswordEx& record)
{
    return std::string(record.data, static_cast<std::size_t>(record.length));
}

std::string upper(std::string text)
{
    for (char& c : text) {
        // std::toupper is undefined for negative values other than EOF, and plain char may be
        // signed, hence the cast first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

TEST(ToHex, WritesTwoLowercaseDigitsPerByteHighNibbleFirst)
{
    AutoPasswordEx record;
    // The explicit count keeps the leading zero byte; a plain literal would end there and give an
    // empty string.
    fill(record, std::string("\x00\x7f\x80\xff", 4));
    record.toHex();
    EXPECT_EQ(record.length, 8);
    EXPECT_EQ(contents(record), "007f80ff");
    // The terminator lies just past the counted text: four bytes need eight digits plus one.
    EXPECT_EQ(record.data[8], '\0');
}

TEST(ToHex, RecordWhoseTextCouldNotBeCountedThrowsAndStaysAsItWas)
{
    AutoPasswordEx record;
    fill(record, "ab");
    // The smallest length whose double does not fit: LONG_MAX is odd, so twice (LONG_MAX / 2 + 1)
    // is LONG_MAX + 1.
    const long tooLong = LONG_MAX / 2 + 1;
    record.length = tooLong;
    char* const before = record.data;
    EXPECT_THROW(record.toHex(), std::bad_alloc);
    EXPECT_EQ(record.data, before);
    EXPECT_EQ(record.length, tooLong);
    // Makes the length match the two-byte buffer again before the record is destroyed.
    record.length = 2;
}

TEST(ToHex, LeavesAnEmptyRecordEmpty)
{
    AutoPasswordEx record;
    record.toHex();
    EXPECT_EQ(record.data, nullptr);
    EXPECT_EQ(record.length, 0);
}

struct FromHexCase {
    const char* name;
    std::string text;
    std::string bytes;  // what the record holds afterwards
    int warnings;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a dump
// of its bytes.
void PrintTo(const FromHexCase& c, std::ostream* os)
{
    *os << c.name;
}

class FromHexTable : public ::testing::TestWithParam<FromHexCase> {};

TEST_P(FromHexTable, HoldsDecodedBytesOrTheTextVerbatim)
{
    const FromHexCase& c = GetParam();
    LogCapture log;
    AutoPasswordEx record;
    record.fromHex(c.text.data(), static_cast<long>(c.text.size()));

    EXPECT_EQ(contents(record), c.bytes);
    EXPECT_EQ(record.length, static_cast<long>(c.bytes.size()));
    // Holds for both outcomes, decoded bytes and verbatim text.
    EXPECT_EQ(record.data[record.length], '\0');
    EXPECT_EQ(static_cast<int>(log.records().size()), c.warnings);
}

// A bad pair discards what was already decoded: in "12zz" the first pair gives 0x12, yet all four
// characters are kept. BlankInLastPair does the same at 256 characters, where 127 good pairs
// precede the bad one. "0a1b2cz" has seven characters, so three pairs decode and one warning is
// logged.
INSTANTIATE_TEST_SUITE_P(
    Texts, FromHexTable,
    ::testing::Values(
        FromHexCase{"MixedCase", "0aFF", std::string("\x0a\xff", 2), 0},
        FromHexCase{"NotHex", "zz", "zz", 0},
        FromHexCase{"DecodedPairThenNotHex", "12zz", "12zz", 0},
        // The odd last character is never examined, so it does not make the text verbatim.
        FromHexCase{"OddLengthLastCharacterIgnored", "0a1b2cz", std::string("\x0a\x1b\x2c", 3), 1},
        FromHexCase{"NulIsNotADigit", std::string("ab\0d", 4), std::string("ab\0d", 4), 0},
        FromHexCase{"BlankInLastPair", std::string(254, 'a') + "a ", std::string(254, 'a') + "a ",
                    0}),
    [](const ::testing::TestParamInfo<FromHexCase>& info) { return info.param.name; });

TEST(FromHex, OddLengthWarnsOnceWithTheLength)
{
    LogCapture log;
    AutoPasswordEx record;
    record.fromHex("0a1b2cz", 7);

    const auto records = log.records();
    // Stops the test here on a wrong count, since the lines below index the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 4);
    EXPECT_FALSE(records[0].hasCode);
    EXPECT_EQ(records[0].text, "[fromHex]0 != len % 2, len = 7, ");
    EXPECT_NE(records[0].function.find("fromHex"), std::string::npos);
    EXPECT_GT(records[0].line, 0);
}

TEST(FromHex, OddLengthWarningPrintsTheLengthInFull)
{
    // Ample room: with a 64-bit long the message takes 29 characters before the number, 19 digits,
    // two after it and the terminator, 51 in all.
    char text[100];
    oddLengthWarning(LONG_MAX, text);
    EXPECT_EQ(std::string(text), "[fromHex]0 != len % 2, len = " + std::to_string(LONG_MAX) + ", ");
}

TEST(FromHex, DisabledWarningLevelWritesNothingAndDecodesTheSame)
{
    LogCapture log;
    // The odd-length warning has level 4, so a threshold of 5 suppresses it.
    LogProcess::setThreshold(5);
    AutoPasswordEx record;
    record.fromHex("0a1b2cz", 7);

    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(contents(record), std::string("\x0a\x1b\x2c", 3));
}

TEST(HexRoundTrip, DecodesWhatToHexWroteInEitherCaseForEveryCount)
{
    // Starts at 1 because an empty record stays without data; 300 bytes make a text of 600 digits.
    for (std::size_t count = 1; count <= 300; ++count) {
        const std::string bytes = rsaapi_test::patternBytes(count, static_cast<unsigned>(count));
        AutoPasswordEx text;
        fill(text, bytes);
        text.toHex();
        const std::string lower = contents(text);

        for (const std::string& variant : {lower, upper(lower)}) {
            AutoPasswordEx decoded;
            decoded.fromHex(variant.data(), static_cast<long>(variant.size()));
            ASSERT_EQ(contents(decoded), bytes) << "count " << count;
        }
    }
}

}  // namespace
