// Load on a key server through the command channel, as the library makes it: each exchange is
// one key request through CAsnPhyCmd::Exec over the routes file that RSAAPI_ROUTES names, so a
// new connection each time and, over TLS, a new handshake. Also the ends of routes that do not
// answer, for the time to the key through a second route. Use from one thread at a time (the
// load starts and joins threads of its own).
#ifndef RSAAPI_BENCH_KEYD_LOAD_H
#define RSAAPI_BENCH_KEYD_LOAD_H

#include <chrono>
#include <cstdint>
#include <string>

namespace rsaapi_bench {

struct LoadFigures {
    long answers = 0;     // exchanges that got the key
    long failures = 0;    // exchanges that did not
    double seconds = 0;   // how long the clients asked
    double medianNs = 0;  // the answered exchanges' latencies
    double p99Ns = 0;
};

// Runs `clients` threads together, each asking for the key in a loop until `duration` has passed
// (a thread that fails kMaxLoadFailures times stops early), and joins them all.
constexpr long kMaxLoadFailures = 1000;
LoadFigures runKeyLoad(int clients, std::chrono::milliseconds duration);

// A Unix socket that listens and never accepts: a connection to it is made (it waits in the
// listen queue) and never answered. Closed, and its file removed, when the holder ends.
class StalledListener {
public:
    explicit StalledListener(const std::string& path);
    ~StalledListener();
    StalledListener(const StalledListener&) = delete;
    StalledListener& operator=(const StalledListener&) = delete;

    bool listening() const { return m_fd >= 0; }

private:
    std::string m_path;
    int m_fd = -1;
};

}  // namespace rsaapi_bench

#endif  // RSAAPI_BENCH_KEYD_LOAD_H
