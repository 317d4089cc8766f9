// The block engine: RSA with PKCS #1 v1.5 padding over inputs of any length, cut into blocks that
// fit the key. Ciphertext (raw form) is whole blocks of k bytes, k the modulus length in bytes.
// Stateless; any number of threads may call both functions at once.
#ifndef RSAAPI_CIPHER_BLOCK_CIPHER_H
#define RSAAPI_CIPHER_BLOCK_CIPHER_H

#include "rsaapi.h"

namespace rsaapi {

// Encrypts `length` password bytes at `input` into `output`, a new[] buffer that passes to the
// holder of the reference. On return `length` is the ciphertext's byte count, or -1 for failure
// (then `output` is null). A null input gives length 0 and leaves `output` untouched.
void encrypt(const RsaKey& key, const char* input, long& length, char*& output);

// Decrypts `length` bytes at `input`, hexadecimal text when there are at least 2k of them (raw
// blocks otherwise, or when the text is not hexadecimal), into `output` as encrypt does. A null
// input or a length of 0 or less gives -1 and leaves `output` untouched.
void decrypt(const RsaKey& key, const char* input, long& length, char*& output);

}  // namespace rsaapi

#endif  // RSAAPI_CIPHER_BLOCK_CIPHER_H
