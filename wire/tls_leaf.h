// The check both ends of a TLS route make of the peer's own certificate, beyond the TLS library's
// verification of its chain: the leaf must not be a certificate authority's (CA:TRUE), and where
// it names its extended key usage, that must include its role (serverAuth for the key server,
// clientAuth for a client). Safe on any number of threads.
#ifndef RSAAPI_WIRE_TLS_LEAF_H
#define RSAAPI_WIRE_TLS_LEAF_H

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace rsaapi_wire {

// The role the peer's certificate must be fit for.
enum class TlsPeerRole { server, client };

// Null when `leaf` may serve as `role`; otherwise a fixed text saying why not.
const char* leafCertificateProblem(X509* leaf, TlsPeerRole role);

// Makes every verification of peers by `context` also refuse a leaf with a problem, as
// X509_V_ERR_INVALID_PURPOSE (the handshake then fails as for any refused certificate).
// Per-connection verify callbacks (SSL_set_verify) still run.
void requireLeafCertificates(SSL_CTX* context, TlsPeerRole role);

}  // namespace rsaapi_wire

#endif  // RSAAPI_WIRE_TLS_LEAF_H
