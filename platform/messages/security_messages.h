// Stand-in for the platform's message library: the messages of the default-key request, as Snacc
// types. A deployment links the platform's own message library instead.
#ifndef PLATFORM_SECURITY_MESSAGES_H
#define PLATFORM_SECURITY_MESSAGES_H

#include <asn-incl.h>

#if defined(_WIN32)
#  if defined(PLATFORM_MESSAGES_BUILDING)
#    define PLATFORM_MESSAGES_API __declspec(dllexport)
#  else
#    define PLATFORM_MESSAGES_API __declspec(dllimport)
#  endif
#else
#  define PLATFORM_MESSAGES_API __attribute__((visibility("default")))
#endif

namespace asn_security {

// One part of an RSA key: a modulus and an exponent, each a number as hexadecimal text.
class PLATFORM_MESSAGES_API AsnRsaKeyPart : public AsnType {
public:
    AsnRsaKeyPart();
    ~AsnRsaKeyPart() override;

    AsnOcts modulus;
    AsnOcts exponent;
};

// The request for the process's default key; it carries nothing.
class PLATFORM_MESSAGES_API AsnGetRsaKeyReq : public AsnType {
public:
    AsnGetRsaKeyReq();
    ~AsnGetRsaKeyReq() override;
};

// The answer: the public-key part, then the private-key part.
class PLATFORM_MESSAGES_API AsnGetRsaKeyRsp : public AsnType {
public:
    AsnGetRsaKeyRsp();
    ~AsnGetRsaKeyRsp() override;

    AsnRsaKeyPart publicKey;
    AsnRsaKeyPart privateKey;
};

}  // namespace asn_security

#endif  // PLATFORM_SECURITY_MESSAGES_H
