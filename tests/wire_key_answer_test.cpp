// How the library and rsapw read the key server's answer: each number's text bounded by its
// octet string's length and ended at its first zero byte, and the private exponent wiped while the
// answer still holds it.
#include "key_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security_messages.h"

namespace {

// An octet string as the message library's behaves, but with no zero byte after its bytes, so
// that a read past its length would show.
class UnterminatedOctets {
public:
    explicit UnterminatedOctets(const std::string& bytes) : m_bytes(bytes.begin(), bytes.end()) {}
    std::size_t Len() const { return m_bytes.size(); }
    operator const char*() const { return m_bytes.empty() ? nullptr : m_bytes.data(); }

private:
    std::vector<char> m_bytes;
};

TEST(KeyAnswer, TextEndsAtTheFirstZeroByteAndNeverPassesTheLength)
{
    const struct {
        const char* name;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"plain", "c0ffee", "c0ffee"},
        {"a zero byte inside", std::string("c0\0ffee", 7), "c0"},
        {"a zero byte first", std::string("\0ab", 3), ""},
        {"a zero byte last", std::string("ab\0", 3), "ab"},
        {"no bytes", "", ""},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(rsaapi_wire::textOf(UnterminatedOctets(each.bytes)), each.text) << each.name;
    }
}

TEST(KeyAnswer, TextOfTheMessagesOwnOctetString)
{
    asn_security::AsnGetRsaKeyRsp answer;
    EXPECT_EQ(rsaapi_wire::textOf(answer.publicKey.exponent), "");
    answer.publicKey.exponent.Set("10001", 5);
    EXPECT_EQ(rsaapi_wire::textOf(answer.publicKey.exponent), "10001");
}

TEST(KeyAnswer, PrivateExponentIsWipedAndNothingElse)
{
    asn_security::AsnGetRsaKeyRsp answer;
    answer.privateKey.exponent.Set("d00d", 4);
    answer.privateKey.modulus.Set("beef", 4);
    {
        const rsaapi_wire::PrivateExponentWipe wipe(answer);
        EXPECT_EQ(rsaapi_wire::textOf(answer.privateKey.exponent), "d00d");
    }
    const char* exponent = answer.privateKey.exponent;
    ASSERT_NE(exponent, nullptr);
    ASSERT_EQ(answer.privateKey.exponent.Len(), 4u);
    EXPECT_EQ(std::string(exponent, 4), std::string(4, '\0'));
    EXPECT_EQ(rsaapi_wire::textOf(answer.privateKey.modulus), "beef");
}

TEST(KeyAnswer, WipeOfAnAnswerWithoutAnExponentDoesNothing)
{
    asn_security::AsnGetRsaKeyRsp answer;
    {
        const rsaapi_wire::PrivateExponentWipe wipe(answer);
    }
    EXPECT_EQ(answer.privateKey.exponent.Len(), 0u);
}

}  // namespace
