// Keys for the benchmarks, generated once a process by the crypto library: the texts a caller
// passes, and the crypto library's own key objects for the floors. Read-only once made; the key
// objects may be used from any number of threads at once.
#ifndef RSAAPI_BENCH_BENCH_KEYS_H
#define RSAAPI_BENCH_BENCH_KEYS_H

#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "rsaapi.h"

namespace rsaapi_bench {

struct RsaDeleter {
    void operator()(RSA* rsa) const { RSA_free(rsa); }
};
using RsaPtr = std::unique_ptr<RSA, RsaDeleter>;

// PKCS #1 v1.5 decryption padding as the library asks for it.
#if defined(RSA_PKCS1_NO_IMPLICIT_REJECT_PADDING)
constexpr int kDecryptPadding = RSA_PKCS1_NO_IMPLICIT_REJECT_PADDING;
#else
constexpr int kDecryptPadding = RSA_PKCS1_PADDING;
#endif

struct BenchKey {
    int bits = 0;
    int k = 0;          // the modulus length in bytes
    RsaKey texts;       // lowercase hexadecimal, as a caller passes them
    std::string pem;    // the private key as a PEM file holds it (PKCS #8)
    RsaPtr withoutCrt;  // n, e and d only
    RsaPtr withCrt;     // with the primes and CRT values the crypto library made
};

// The key of `bits` bits, generated on first use. Not thread-safe on first use: call it for every
// size before starting threads.
const BenchKey& benchKey(int bits);

// A key object with n, e and d only, built from the texts as a call builds one. Null on failure.
RsaPtr buildFromTexts(const RsaKey& texts);

// A key object of its own with all of `key`'s values.
RsaPtr copyWithCrt(const BenchKey& key);

// Password bytes for `blocks` blocks of `key`: 16 bytes for one, whole blocks of k - 11 otherwise.
std::string passwordFor(const BenchKey& key, int blocks);

}  // namespace rsaapi_bench

#endif  // RSAAPI_BENCH_BENCH_KEYS_H
