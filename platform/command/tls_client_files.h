// A TLS route's files as this side's client context takes them: the authority the server's
// certificate must chain to, and the certificate chain and private key presented to the server.
// Each file read whole within its bound (tls_transport.h), a FIFO or device refused at once,
// never waited on; a key file only its owner may read or change, never asked for a passphrase,
// its text wiped as soon as the key is parsed. Safe on any number of threads, each context
// filled by one.
#ifndef PLATFORM_COMMAND_TLS_CLIENT_FILES_H
#define PLATFORM_COMMAND_TLS_CLIENT_FILES_H

#include <openssl/ssl.h>

#include <string>

#include "tls_transport.h"

namespace platform_command {

// Fills `context`, new and not yet used by a connection: the endpoint's authorities as the only
// ones it trusts, and, when the endpoint names a certificate and key, those it presents (the key
// checked against the certificate). False with `failure` a one-line text naming the file and
// what is wrong with it; the context is then not to be used.
bool useTlsClientFiles(SSL_CTX* context, const TlsEndpoint& endpoint, std::string& failure);

}  // namespace platform_command

#endif  // PLATFORM_COMMAND_TLS_CLIENT_FILES_H
