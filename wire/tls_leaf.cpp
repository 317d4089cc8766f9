#include "tls_leaf.h"

#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdint>

namespace rsaapi_wire {
namespace {

// One for each role, never changed: the verify callback's argument.
const TlsPeerRole kServerRole = TlsPeerRole::server;
const TlsPeerRole kClientRole = TlsPeerRole::client;

// The chain as the TLS library verifies it, then the leaf.
int verifyWithLeaf(X509_STORE_CTX* store, void* argument)
{
    if (X509_verify_cert(store) != 1) {
        return 0;
    }
    const auto role = *static_cast<const TlsPeerRole*>(argument);
    if (leafCertificateProblem(X509_STORE_CTX_get0_cert(store), role) != nullptr) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_PURPOSE);
        return 0;
    }
    return 1;
}

}  // namespace

const char* leafCertificateProblem(X509* leaf, TlsPeerRole role)
{
    if (leaf == nullptr) {
        return "no certificate";
    }
    // Also caches the extensions; a certificate whose extensions do not parse is refused.
    const std::uint32_t flags = X509_get_extension_flags(leaf);
    if ((flags & EXFLAG_INVALID) != 0) {
        return "its extensions are invalid";
    }
    if ((flags & EXFLAG_CA) != 0) {
        return role == TlsPeerRole::server
                   ? "it is a certificate authority's (CA:TRUE), not a server's"
                   : "it is a certificate authority's (CA:TRUE), not a client's";
    }
    if ((flags & EXFLAG_XKUSAGE) != 0) {
        const std::uint32_t usage = X509_get_extended_key_usage(leaf);
        if (role == TlsPeerRole::server && (usage & XKU_SSL_SERVER) == 0) {
            return "its extended key usage does not include serverAuth";
        }
        if (role == TlsPeerRole::client && (usage & XKU_SSL_CLIENT) == 0) {
            return "its extended key usage does not include clientAuth";
        }
    }
    return nullptr;
}

void requireLeafCertificates(SSL_CTX* context, TlsPeerRole role)
{
    // The argument is a constant of this file; the context never frees it.
    void* argument =
        const_cast<TlsPeerRole*>(role == TlsPeerRole::server ? &kServerRole : &kClientRole);
    SSL_CTX_set_cert_verify_callback(context, verifyWithLeaf, argument);
}

}  // namespace rsaapi_wire
