// The key server's TLS settings, made from its certificate, key and authority files: TLS 1.2 or
// later with the suites and key-exchange groups of tls_policy.h, a client certificate of the
// authority required, no session resumption and no renegotiation. Each file is read whole into
// memory as bounded_file.h reads it (never opened by the crypto library itself, so no FIFO can
// hold the event loop); the key file gets the checks of every private key file of the server
// (key_file.h). Immutable once made; connections take a reference of their own, so a reload may
// replace it while they run.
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

// Why the TLS files were refused, beside the key file's problems: the numbers are the codes of
// the reload failure record, and follow KeyFileProblem's (1 to 9, and 14 for a secure heap with
// no room), which a refused TLS key file gives.
enum class TlsFilesProblem : unsigned {
    none = 0,
    certificateFile = 10,  // the certificate file cannot be read or holds no usable certificate
    keyMismatch = 11,      // the key file's key is not the certificate's
    authorityFile = 12,    // the authority file cannot be read or holds no usable certificate
    setup = 13,            // the crypto library cannot make the settings (out of memory, say)
};

// What a TlsContextResult's code means, in a few words for records: a KeyFileProblem's meaning
// for 1 to 9 and 14, else the TlsFilesProblem's ("key does not match the certificate").
const char* codeMeaning(unsigned code);

struct TlsContextResult {
    std::shared_ptr<SSL_CTX> context;  // null when refused
    // When refused: the KeyFileProblem number when the TLS key file was refused, else the
    // TlsFilesProblem number; never 0.
    unsigned code = 0;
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
