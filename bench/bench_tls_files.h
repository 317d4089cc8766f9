// TLS files for the key server's benchmarks, made with the openssl tool in a scratch folder: an
// authority, a certificate of the key server for 127.0.0.1, and a client's certificate, each with
// its P-256 key (mode 0600). Use from one thread.
#ifndef RSAAPI_BENCH_BENCH_TLS_FILES_H
#define RSAAPI_BENCH_BENCH_TLS_FILES_H

#include <string>

namespace rsaapi_bench {

struct BenchTlsFiles {
    std::string ca;
    std::string serverCert;
    std::string serverKey;
    std::string clientCert;
    std::string clientKey;
};

// Makes the files in `folder`, the server's key an RSA key of `serverRsaBits` when it is not 0;
// false with `problem` saying what the tool said when it failed.
bool makeTlsFiles(const std::string& folder, BenchTlsFiles& files, std::string& problem,
                  int serverRsaBits = 0);

}  // namespace rsaapi_bench

#endif  // RSAAPI_BENCH_BENCH_TLS_FILES_H
