// Stand-in for the platform's message library: the messages of the default-key request, Snacc
// classes generated at build time from security_messages.asn1 (namespace asn_security):
//   AsnRsaKeyPart   { AsnOcts modulus; AsnOcts exponent; }
//   AsnGetRsaKeyReq { }
//   AsnGetRsaKeyRsp { AsnRsaKeyPart publicKey; AsnRsaKeyPart privateKey; }
// Each encodes with BEnc and decodes with BDec (BER; definite lengths, so DER for these types).
// A message is used by one thread at a time. A deployment links the platform's own library.
#ifndef PLATFORM_SECURITY_MESSAGES_H
#define PLATFORM_SECURITY_MESSAGES_H

#include <asn-incl.h>

#if defined(_WIN32)
#if defined(PLATFORM_MESSAGES_BUILDING)
#define PLATFORM_MESSAGES_API __declspec(dllexport)
#else
#define PLATFORM_MESSAGES_API __declspec(dllimport)
#endif
#else
#define PLATFORM_MESSAGES_API __attribute__((visibility("default")))
#endif

#include "security_messages_asn.h"

#endif  // PLATFORM_SECURITY_MESSAGES_H
