// The deleters of the crypto and TLS library's objects that the channel and the key server hold,
// one per type, for std::unique_ptr: each object owned from the moment it exists and freed when
// its holder ends. Any thread.
#ifndef RSAAPI_WIRE_OPENSSL_HOLDERS_H
#define RSAAPI_WIRE_OPENSSL_HOLDERS_H

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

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
    void operator()(STACK_OF(X509_INFO)* infos) const
    {
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
};
struct PrivateKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

}  // namespace rsaapi_wire

#endif  // RSAAPI_WIRE_OPENSSL_HOLDERS_H
