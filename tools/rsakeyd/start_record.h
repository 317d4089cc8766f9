// The start record: the one line a key server writes once it listens, naming its listeners, the
// key it serves, who may ask on each kind of listener and the limits in force. Operators read it
// in the log, and the tests and tools find the listeners' addresses in it. Stateless; any thread
// may call it.
#ifndef RSAKEYD_START_RECORD_H
#define RSAKEYD_START_RECORD_H

#include <string>
#include <vector>

#include "options.h"

namespace rsakeyd {

// What a start serves, besides its options, as the record names it.
struct ServedStart {
    // Every listener, in the order served: "unix:PATH (mode 0660)", "tls:127.0.0.1:4430",
    // "unix:PATH (handed over as 'NAME')", ...
    std::vector<std::string> listeners;
    bool unixSocket = false;  // a Unix socket is served (the options' own or a handed-over one)
    bool tls = false;         // TLS is served
    int keyBits = 0;
    std::string keyFingerprint;
    std::string certificate;  // with TLS: the server certificate, as tls_context.h names it
};

// The record's text for `options` (their allow lists, authority file, allowed subjects and
// limits) and `start`: "listening on LISTENERS with a BITS-bit RSA key FINGERPRINT; ", who may
// ask on the Unix socket and over TLS (each only when served), then the limits.
std::string startRecord(const KeydOptions& options, const ServedStart& start);

}  // namespace rsakeyd

#endif  // RSAKEYD_START_RECORD_H
