// Scoped holders for the crypto library's big numbers and their scratch context. Numbers are
// wiped when released, since they may hold a private key's parts.
#ifndef RSAAPI_CIPHER_BIGNUM_HOLDERS_H
#define RSAAPI_CIPHER_BIGNUM_HOLDERS_H

#include <openssl/bn.h>

#include <memory>

namespace rsaapi {

struct BignumDeleter {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
struct BignumContextDeleter {
    void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
struct MontgomeryDeleter {
    void operator()(BN_MONT_CTX* montgomery) const { BN_MONT_CTX_free(montgomery); }
};
using BignumPtr = std::unique_ptr<BIGNUM, BignumDeleter>;
using BignumContextPtr = std::unique_ptr<BN_CTX, BignumContextDeleter>;
using MontgomeryPtr = std::unique_ptr<BN_MONT_CTX, MontgomeryDeleter>;

}  // namespace rsaapi

#endif  // RSAAPI_CIPHER_BIGNUM_HOLDERS_H
