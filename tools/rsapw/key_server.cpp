/*
 * Sends one request for the default key through CAsnPhyCmd::Exec and builds an OpenSSL public key
 * from the hexadecimal numbers of the answer, to take its size and fingerprint. A nonzero code
 * from Exec is returned in ServedKey rather than thrown, and defaultKeyFailureLine can put it into
 * words; an answer without a usable key throws Failure. The witness may be null, and is asked for
 * the route only after a key was accepted.
 */
#include "key_server.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdio>
#include <memory>
#include <new>

#include "failure.h"
#include "key_answer.h"
#include "key_fingerprint.h"
#include "openssl_holders.h"
// The platform's headers last, as the library does: the message library's brings macros.
#include "asn_phy_cmd.h"
#include "security_messages.h"

namespace rsapw {
namespace {

const CProcID kKeyServer(rsaapi_wire::kKeyServerProcessType, rsaapi_wire::kKeyServerInstance);

const char kPrefix[] = "cannot get the default key: ";

using rsaapi_wire::BignumPtr;
using rsaapi_wire::ParamBuildFree;
using rsaapi_wire::ParamsFree;
using rsaapi_wire::PkeyCtxPtr;
using rsaapi_wire::PkeyPtr;
using rsaapi_wire::textOf;

// A number of the answer, which is hexadecimal text; null when it is not.
BignumPtr numberOf(const std::string& text)
{
    // Checked as a whole because BN_hex2bn stops at the first character that is no digit and still
    // succeeds: "12xy" would pass as 0x12.
    if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return BignumPtr();
    }
    BIGNUM* raw = nullptr;
    if (BN_hex2bn(&raw, text.c_str()) == 0) {
        throw std::bad_alloc();
    }
    return BignumPtr(raw);
}

// The RSA public key of modulus `n` and exponent `e`.
PkeyPtr publicKeyOf(const BIGNUM* n, const BIGNUM* e)
{
    std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> build(OSSL_PARAM_BLD_new());
    if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e) != 1) {
        throw std::bad_alloc();
    }
    // The builder only refers to n and e until this call copies them, so both must live this long.
    std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!params || !context) {
        throw std::bad_alloc();
    }
    EVP_PKEY* raw = nullptr;
    const bool made =
        EVP_PKEY_fromdata_init(context.get()) == 1 &&
        EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) == 1;
    // Owned before the result is looked at, so no path leaks it; raw is still null if nothing was
    // made.
    PkeyPtr pkey(raw);
    // Leaves no stale entry in the thread's error queue for a later OpenSSL call to find.
    ERR_clear_error();
    if (!made) {
        pkey.reset();
    }
    return pkey;
}

}  // namespace

const char kRouteNotTold[] = "the platform's channel's to show";

ServedKey requestDefaultKey(const ChannelWitness* witness)
{
    const asn_security::AsnGetRsaKeyReq request;
    asn_security::AsnGetRsaKeyRsp response;
    // Declared after response, so it is destroyed first, while response still exists, on every
    // return and throw from here on.
    const rsaapi_wire::PrivateExponentWipe wipe(response);
    ServedKey served;
    served.code = CAsnPhyCmd::Exec(kGetRsaKeyCommand, request, response, kKeyServer,
                                   kRequestTimeoutSeconds, 0, 0);
    if (served.code != 0) {
        return served;
    }
    const BignumPtr n = numberOf(textOf(response.publicKey.modulus));
    const BignumPtr e = numberOf(textOf(response.publicKey.exponent));
    // A number that is not hexadecimal ends in the same failure as a pair the crypto library
    // refuses.
    const auto pkey = n && e ? publicKeyOf(n.get(), e.get()) : nullptr;
    if (!pkey) {
        throw Failure(std::string(kPrefix) + "the key server's answer holds no usable key");
    }
    served.bits = EVP_PKEY_get_bits(pkey.get());
    served.fingerprint = tools_common::keyFingerprint(pkey.get());
    if (served.fingerprint.empty()) {
        throw Failure("the crypto library cannot encode the key server's key");
    }
    if (witness != nullptr) {
        served.route = witness->servingRoute();
    }
    return served;
}

std::string defaultKeyFailureLine(const ChannelWitness* witness, unsigned long code)
{
    if (witness != nullptr) {
        return kPrefix + witness->failure(code);
    }
    if (code == 0) {
        return std::string(kPrefix) + "the library's request failed; the platform's channel's "
                                      "records say why (run with --verbose)";
    }
    // A code of 255 reads 0xFF. The longest 64-bit code takes 2 + 16 characters and the
    // terminator, 19 of the 32 bytes.
    char number[32];
    (void)std::snprintf(number, sizeof number, "0x%lX", code);
    return std::string(kPrefix) + "the channel's code " + number +
           "; the route is the platform's channel's to show";
}

}  // namespace rsapw
