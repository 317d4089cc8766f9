// Load on a key server's TLS port as many client hosts make it: each client a thread of its own
// from an address of its own (127.0.0.1, 127.0.0.2, ...), a new connection and handshake for
// each key request, with the client certificate of the server's TLS files. Use from one thread
// at a time (it starts and joins threads of its own). The cheapest load an attacker makes, a
// recorded ClientHello replayed, is the tests' HelloReplay (support/client_hello.h).
#ifndef RSAAPI_BENCH_KEYD_TLS_SOURCES_H
#define RSAAPI_BENCH_KEYD_TLS_SOURCES_H

#include <chrono>
#include <cstdint>

#include "keyd_load.h"
#include "support/tls_files.h"

namespace rsaapi_bench {

// `clients` threads, client i from 127.0.0.(i + 1), asking for the key over TLS at `port` of
// 127.0.0.1 until `duration` has passed.
LoadFigures runTlsSourcesLoad(std::uint16_t port, const rsaapi_test::TlsFiles& files, int clients,
                              std::chrono::milliseconds duration);

}  // namespace rsaapi_bench

#endif  // RSAAPI_BENCH_KEYD_TLS_SOURCES_H
