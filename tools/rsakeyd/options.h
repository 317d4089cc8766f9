// The key server's command line. Parsing never exits the process; the caller decides.
#ifndef RSAKEYD_OPTIONS_H
#define RSAKEYD_OPTIONS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "keyd_limits.h"
#include "tcp_address.h"

namespace rsakeyd {

struct KeydOptions {
    std::string keyFile;
    std::string socketPath;  // the PATH of --listen unix:PATH; empty when there is none
    std::vector<uid_t> allowUids;
    std::vector<gid_t> allowGids;
    unsigned socketMode = 0660;
    // The addresses of --listen tls:ADDRESS:PORT (IP addresses; port 0 takes a free one), and the
    // files and subjects they need; all empty when there is none.
    std::vector<rsaapi_wire::HostPort> tlsListens;
    std::string tlsCertFile;
    std::string tlsKeyFile;
    std::string tlsCaFile;
    std::vector<std::string> allowSubjects;
    // Each of the two pools of served connections, Unix and TLS past the handshake.
    int maxConnections = kDefaultMaxConnections;
    // TLS connections in their handshake (--max-startups, --per-source-max-startups).
    StartupLimits startups;
    int requestTimeoutSeconds = kDefaultRequestTimeoutSeconds;
    // Threads that run the TLS handshakes and exchanges (--tls-threads), each with the pools
    // above; the parse gives defaultTlsThreads() when the option is not given.
    int tlsThreads = 1;
};

// One TLS thread a core, up to kDefaultMostTlsThreads, and at least one.
int defaultTlsThreads();

struct ParsedOptions {
    enum class Outcome {
        run,          // `options` are complete and checked
        check,        // --check: as run, but only the start's checks are to run (start_checks.h)
        exitSuccess,  // --help or --version: print `text` to standard output and exit 0
        misuse,       // print `text`, one line, to standard error and exit 2
    };
    Outcome outcome = Outcome::misuse;
    std::string text;
    KeydOptions options;
};

// The listening sockets a service manager handed over, as far as the command line depends on
// them: a handed-over Unix socket stands for --listen unix:PATH, a TCP one for a
// --listen tls:ADDRESS:PORT (with its TLS options), and with any of them --listen may be left out.
struct HandedListeners {
    int unixSockets = 0;
    int tcpSockets = 0;
};

// Parses the arguments (argv[0] is the program). User and group names in the allow lists are
// looked up now, so a name that does not exist is a misuse. With --check, `handed` is not
// looked at: the sockets are the service manager's, and the options of a listener stand for the
// socket it would hand over, so no --listen is required.
ParsedOptions parseOptions(int argc, const char* const* argv,
                           const HandedListeners& handed = HandedListeners());

}  // namespace rsakeyd

#endif  // RSAKEYD_OPTIONS_H
