// Load on a key server's TLS port as many client hosts make it: each client a thread of its own
// from an address of its own (127.0.0.1, 127.0.0.2, ...), a new connection and handshake for
// each key request, with the client certificate of the benchmarks' TLS files. And the cheapest
// load an attacker makes: a recorded ClientHello sent on fresh connections in loops, each
// costing the server its first flight and a signature. Use from one thread at a time (each
// starts and joins threads of its own).
#ifndef RSAAPI_BENCH_KEYD_TLS_SOURCES_H
#define RSAAPI_BENCH_KEYD_TLS_SOURCES_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench_tls_files.h"
#include "keyd_load.h"

namespace rsaapi_bench {

// `clients` threads, client i from 127.0.0.(i + 1), asking for the key over TLS at `port` of
// 127.0.0.1 until `duration` has passed.
LoadFigures runTlsSourcesLoad(std::uint16_t port, const BenchTlsFiles& files, int clients,
                              std::chrono::milliseconds duration);

// `loops` threads sending a recorded X25519 ClientHello to `port` of 127.0.0.1 on fresh
// connections (loop i from 127.0.0.(i + 2)) until the holder ends, or at most a minute.
class HelloReplay {
public:
    HelloReplay(std::uint16_t port, int loops);
    ~HelloReplay();
    HelloReplay(const HelloReplay&) = delete;
    HelloReplay& operator=(const HelloReplay&) = delete;

    // Hellos sent so far; 0 when no hello could be recorded.
    long sent() const { return m_sent.load(); }

private:
    const std::uint16_t m_port;
    const std::string m_hello;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_sent{0};
    std::vector<std::thread> m_threads;
};

}  // namespace rsaapi_bench

#endif  // RSAAPI_BENCH_KEYD_TLS_SOURCES_H
