// A real key server for the benchmarks: a scratch folder with a key file and a routes file, and an
// rsakeyd process listening on a Unix socket there, which allows this process's user, and on
// request also on TLS at 127.0.0.1 (a port the system picks) with the tests' TLS files made in the
// folder. The holder's end stops the server (SIGTERM, then SIGKILL past a bound), reaps it and
// removes the folder. Every wait is bounded. Use from one thread.
#ifndef RSAAPI_BENCH_KEYD_SERVER_H
#define RSAAPI_BENCH_KEYD_SERVER_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "support/tls_files.h"

namespace rsaapi_bench {

struct KeydServerOptions {
    bool tls = false;                    // also listen on TLS at 127.0.0.1
    std::vector<std::string> arguments;  // more of the server's options (its limits)
    int tlsServerRsaBits = 0;            // with TLS: an RSA server key of these bits, not P-256
};

class KeydServer {
public:
    // Starts `program` with the PEM private key `keyPem`; started() tells whether it listens.
    KeydServer(const std::string& program, const std::string& keyPem,
               const KeydServerOptions& options = KeydServerOptions());
    ~KeydServer();
    KeydServer(const KeydServer&) = delete;
    KeydServer& operator=(const KeydServer&) = delete;

    bool started() const { return m_started; }
    // The routes file that leads the default key's request to this server (for RSAAPI_ROUTES).
    const std::string& routesFile() const { return m_routesFile; }
    // What the server wrote to standard error, for a failure's explanation.
    std::string log() const;
    // Why it did not start, when the cause is on this side (a folder, a file, the TLS files).
    const std::string& problem() const { return m_problem; }

    // The scratch folder, removed with everything in it when the holder ends.
    const std::string& folder() const { return m_folder.path(); }
    // The address part of a route line to this server: "unix:PATH", or with TLS
    // "tls:127.0.0.1:PORT ca=FILE cert=FILE key=FILE" (a client certificate it accepts; empty
    // without TLS).
    std::string unixRoute() const { return "unix:" + m_socket; }
    std::string tlsRoute() const;
    // The TLS files made for it (only with TLS): a route to elsewhere may use its client's.
    const rsaapi_test::TlsFiles& tlsFiles() const { return *m_tls; }
    // The TLS port of 127.0.0.1 (0 without TLS).
    std::uint16_t tlsPort() const { return m_tlsPort; }

private:
    rsaapi_test::ScratchDir m_folder;
    std::string m_socket;
    std::string m_problem;
    std::unique_ptr<rsaapi_test::TlsFiles> m_tls;
    // The server's certificate: `m_tls`'s, or one for an RSA key.
    rsaapi_test::TlsCertificate m_serverCert;
    std::uint16_t m_tlsPort = 0;
    std::string m_routesFile;
    std::string m_logFile;
    pid_t m_pid = -1;
    bool m_started = false;
};

}  // namespace rsaapi_bench

#endif  // RSAAPI_BENCH_KEYD_SERVER_H
