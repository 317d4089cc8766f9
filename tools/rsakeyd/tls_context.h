// The key server's TLS settings, made from its certificate, key and authority files: TLS 1.2 or
// later with the suites of tls_policy.h, a client certificate of the authority required, no
// session resumption and no renegotiation. The key file gets the checks of every private key
// file of the server (key_file.h). Immutable once made; connections take a reference of their
// own, so a reload may replace it while they run.
#ifndef RSAKEYD_TLS_CONTEXT_H
#define RSAKEYD_TLS_CONTEXT_H

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "key_file.h"

namespace rsakeyd {

struct TlsFiles {
    std::string certFile;  // the server's certificate, with any intermediates after it
    std::string keyFile;   // its private key
    std::string caFile;    // the authority of the clients' certificates
};

struct TlsContextResult {
    std::shared_ptr<SSL_CTX> context;  // null when refused
    KeyFileProblem problem = KeyFileProblem::none;  // when the key file was refused
    std::string reason;  // when refused: one line naming the file and what is wrong with it
    // When made: the server certificate's subject and end of validity, for the log; and a
    // warning when it is not valid now.
    std::string certificate;
    std::string warning;
};

// Loads the files and makes the context. Leaves the calling thread's OpenSSL error queue empty.
TlsContextResult makeTlsContext(const TlsFiles& files);

}  // namespace rsakeyd

#endif  // RSAKEYD_TLS_CONTEXT_H
