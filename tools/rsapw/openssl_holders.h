// Scoped holders of the crypto library's objects that rsapw makes: each owned from the moment it
// exists and freed (a number cleared first) when its holder ends. Any thread.
#ifndef RSAPW_OPENSSL_HOLDERS_H
#define RSAPW_OPENSSL_HOLDERS_H

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

namespace rsapw {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* pkey) const { EVP_PKEY_free(pkey); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BignumClearFree {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using BignumPtr = std::unique_ptr<BIGNUM, BignumClearFree>;

}  // namespace rsapw

#endif  // RSAPW_OPENSSL_HOLDERS_H
