// A real key server for the first-call benchmark: a scratch folder with a key file and a routes
// file, and an rsakeyd process listening on a Unix socket there, which allows this process's
// user. The holder's end stops the server (SIGTERM, then SIGKILL past a bound), reaps it and
// removes the folder. Every wait is bounded. Use from one thread.
#ifndef RSAAPI_BENCH_KEYD_SERVER_H
#define RSAAPI_BENCH_KEYD_SERVER_H

#include <sys/types.h>

#include <string>

namespace rsaapi_bench {

class KeydServer {
public:
    // Starts `program` with the PEM private key `keyPem`; started() tells whether it listens.
    KeydServer(const std::string& program, const std::string& keyPem);
    ~KeydServer();
    KeydServer(const KeydServer&) = delete;
    KeydServer& operator=(const KeydServer&) = delete;

    bool started() const { return m_started; }
    // The routes file that leads the default key's request to this server (for RSAAPI_ROUTES).
    const std::string& routesFile() const { return m_routesFile; }
    // What the server wrote to standard error, for a failure's explanation.
    std::string log() const;

private:
    std::string m_folder;
    std::string m_routesFile;
    std::string m_logFile;
    pid_t m_pid = -1;
    bool m_started = false;
};

}  // namespace rsaapi_bench

#endif  // RSAAPI_BENCH_KEYD_SERVER_H
