// The deleters of the crypto and TLS library's objects that the channel and the programs hold,
// one per type, for std::unique_ptr: each object owned from the moment it exists and freed when
// its holder ends (a number cleared first). Header only. Any thread.
#ifndef RSAAPI_WIRE_OPENSSL_HOLDERS_H
#define RSAAPI_WIRE_OPENSSL_HOLDERS_H

#include <openssl/opensslv.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#if OPENSSL_VERSION_MAJOR >= 3
#include <openssl/decoder.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#endif

#include <memory>

namespace rsaapi_wire {

struct SslContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct BioMethodFree {
    void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct X509InfoStackFree {
    void operator()(STACK_OF(X509_INFO) * infos) const
    {
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
};
struct X509NameFree {
    // By its struct's name: <wincrypt.h>, which <windows.h> brings in, defines X509_NAME.
    void operator()(struct X509_name_st* name) const { X509_NAME_free(name); }
};
struct X509NameStackFree {
    void operator()(STACK_OF(X509_NAME) * names) const
    {
        sk_X509_NAME_pop_free(names, X509_NAME_free);
    }
};
// A key of any kind, public or private.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
// Every number is cleared before it is freed: any of them may be part of a private key.
struct BignumClearFree {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
};

using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using BignumPtr = std::unique_ptr<BIGNUM, BignumClearFree>;

#if OPENSSL_VERSION_MAJOR >= 3
// The crypto library's interfaces of 3.0, for the programs (whose floor that is).
struct ParamBuildFree {
    void operator()(OSSL_PARAM_BLD* build) const { OSSL_PARAM_BLD_free(build); }
};
struct ParamsFree {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct DecoderCtxFree {
    void operator()(OSSL_DECODER_CTX* context) const { OSSL_DECODER_CTX_free(context); }
};
#endif

}  // namespace rsaapi_wire

#endif  // RSAAPI_WIRE_OPENSSL_HOLDERS_H
