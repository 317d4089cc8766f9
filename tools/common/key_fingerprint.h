// The fingerprint of an RSA key, as operators compare keys and as `ssh-keygen -l` shows them:
// "SHA256:" and the base64, without "=" padding, of the SHA-256 digest of the public key's SSH
// wire form (the string "ssh-rsa", then e and n as SSH mpints). A private key and its public half
// have the same fingerprint. Thread-safe.
#ifndef TOOLS_KEY_FINGERPRINT_H
#define TOOLS_KEY_FINGERPRINT_H

#include <openssl/evp.h>

#include <string>

namespace tools_common {

// The fingerprint of `key` (public or private), or an empty text when the key is not an RSA key
// or the crypto library cannot encode it; leaves the calling thread's OpenSSL error queue empty.
std::string keyFingerprint(const EVP_PKEY* key);

}  // namespace tools_common

#endif  // TOOLS_KEY_FINGERPRINT_H
