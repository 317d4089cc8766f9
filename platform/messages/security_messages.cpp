/*
 * Defines the message classes' defaulted constructors and destructors out of line, so they are
 * compiled once, here.
 */
#include "security_messages.h"

namespace asn_security {

AsnRsaKeyPart::AsnRsaKeyPart() = default;
AsnRsaKeyPart::~AsnRsaKeyPart() = default;

AsnGetRsaKeyReq::AsnGetRsaKeyReq() = default;
AsnGetRsaKeyReq::~AsnGetRsaKeyReq() = default;

AsnGetRsaKeyRsp::AsnGetRsaKeyRsp() = default;
AsnGetRsaKeyRsp::~AsnGetRsaKeyRsp() = default;

}  // namespace asn_security
