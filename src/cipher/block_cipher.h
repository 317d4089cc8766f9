// The block engine: RSA with PKCS #1 v1.5 padding over inputs of any length, cut into blocks that
// fit the key. Ciphertext (raw form) is whole blocks of k bytes, k the modulus length in bytes.
// Stateless; any number of threads may call both functions at once. Each takes a key's texts,
// which it builds a key object from for the call alone, or a prepared key, which it borrows; both
// give the same results, records and failures.
#ifndef RSAAPI_CIPHER_BLOCK_CIPHER_H
#define RSAAPI_CIPHER_BLOCK_CIPHER_H

#include <memory>

#include "rsaapi.h"

namespace rsaapi {

// A key made ready once for many calls: the key object of a key's texts with its two primes
// recovered and the CRT values set. Never changed once made; any number of threads may use one
// at once.
class PreparedKey;
struct PreparedKeyDeleter {
    void operator()(const PreparedKey* key) const;
};
using PreparedKeyPtr = std::unique_ptr<const PreparedKey, PreparedKeyDeleter>;

// What preparing a key's texts gave.
enum class Preparation {
    ready,     // the prepared key gives every call the results, records and failures the texts give
    notAKey,   // the texts are no two-prime key whose primes can be recovered: use the texts
    tryAgain,  // the crypto library could not allocate: use the texts this time
};

// Prepares `key`: reads its texts as encrypt and decrypt do, recovers the primes from n, e and d,
// checks that they make n and belong to e and d, and sets the CRT values. On `ready` the key is
// in `prepared`. Makes no log record. std::bad_alloc passes, with `prepared` as it was.
Preparation prepareKey(const RsaKey& key, PreparedKeyPtr& prepared);

// Encrypts `length` password bytes at `input` into `output`, a new[] buffer that passes to the
// holder of the reference. On return `length` is the ciphertext's byte count, or -1 for failure
// (then `output` is null). A null input gives length 0 and leaves `output` untouched.
void encrypt(const RsaKey& key, const char* input, long& length, char*& output);
void encrypt(const PreparedKey& key, const char* input, long& length, char*& output);

// Decrypts `length` bytes at `input`, hexadecimal text when there are at least 2k of them (raw
// blocks otherwise, or when the text is not hexadecimal), into `output` as encrypt does. A null
// input or a length of 0 or less gives -1 and leaves `output` untouched.
void decrypt(const RsaKey& key, const char* input, long& length, char*& output);
void decrypt(const PreparedKey& key, const char* input, long& length, char*& output);

}  // namespace rsaapi

#endif  // RSAAPI_CIPHER_BLOCK_CIPHER_H
