// How a reader takes the key server's answer (the message AsnGetRsaKeyRsp) apart: each number as
// text, and the private exponent wiped before the answer is destroyed. Header only, and on the
// message's own inline operations alone (an octet string's `operator const char*`, `operator
// char*` and `Len()`), so that the library may include it as it includes key_server_target.h
// and import nothing more from the platform. Any thread; each object on one thread at a time.
#ifndef RSAAPI_WIRE_KEY_ANSWER_H
#define RSAAPI_WIRE_KEY_ANSWER_H

#include <cstddef>
#include <cstring>
#include <string>

namespace rsaapi_wire {

// An octet string's bytes up to its first zero byte, never past its length: the message library
// does not always end an octet string with a zero byte. A string with no bytes gives "".
template <class Octets>
std::string textOf(const Octets& octets)
{
    const char* bytes = octets;
    if (bytes == nullptr) {
        return std::string();
    }
    const void* zero = std::memchr(bytes, 0, octets.Len());
    return std::string(bytes,
                       zero != nullptr ? static_cast<const char*>(zero) - bytes : octets.Len());
}

// Overwrites the answer's private exponent (`privateKey.exponent`) when it ends, so that the
// exponent is gone before the answer that holds it is destroyed: declared right after the answer.
// A plain wipe through a volatile pointer, which the compiler cannot drop, and no call into the
// crypto library, so that it may run under any lock of the caller.
template <class KeyAnswer>
class PrivateExponentWipe {
public:
    explicit PrivateExponentWipe(KeyAnswer& answer) : m_answer(answer) {}
    ~PrivateExponentWipe()
    {
        void* (*const volatile wipe)(void*, int, std::size_t) = std::memset;
        char* bytes = m_answer.privateKey.exponent;
        if (bytes != nullptr) {
            wipe(bytes, 0, m_answer.privateKey.exponent.Len());
        }
    }
    PrivateExponentWipe(const PrivateExponentWipe&) = delete;
    PrivateExponentWipe& operator=(const PrivateExponentWipe&) = delete;

private:
    KeyAnswer& m_answer;
};

}  // namespace rsaapi_wire

#endif  // RSAAPI_WIRE_KEY_ANSWER_H
