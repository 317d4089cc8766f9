// RSA key files in PEM: a private key in PKCS #1 ("RSA PRIVATE KEY") or PKCS #8 ("PRIVATE KEY",
// "ENCRYPTED PRIVATE KEY"), with or without a passphrase, or a public key as SubjectPublicKeyInfo
// ("PUBLIC KEY") or PKCS #1 ("RSA PUBLIC KEY"), read into the texts of an RsaKey; and new key
// files. Every failure throws Failure with a one-line cause. Not thread-safe (a passphrase may be
// asked on the terminal).
#ifndef RSAPW_PEM_KEY_H
#define RSAPW_PEM_KEY_H

#include <string>

#include "passphrase_source.h"
#include "secret.h"

namespace rsapw {

// No PEM key comes near this; it keeps a wrong file (a disk image) out of memory.
constexpr std::size_t kMaxKeyFileBytes = 1024 * 1024;

// Which of a key's texts to take from its file.
enum class KeyParts {
    Public,  // modulus and public exponent; the private exponent stays empty
    All,     // also the private exponent, when the file holds a private key
};

// What a key file holds.
struct KeyFile {
    SecretKey key;
    bool hasPrivate = false;  // a private key file (else only the public half)
    int bits = 0;             // of the modulus
    std::string fingerprint;  // SHA256:... (key_fingerprint.h)
};

// The key in the PEM file at `path` as lowercase hexadecimal texts. A passphrase, when the file
// has one, comes from `passin`. A private key file that group or others may access gets a
// warning on standard error; a public one never does.
KeyFile readPemKey(const std::string& path, KeyParts parts, PassphraseSource& passin);

// What writeNewPemKey made.
struct NewKeyFiles {
    std::string publicPath;  // the public key's file: the private one's path and ".pub"
    std::string fingerprint;
};

// Generates an RSA key of `bits` bits with the public exponent 65537 and writes it as a PKCS #8
// PEM private key (as `openssl genpkey` writes one) into a new file at `path`, mode 0600,
// protected with AES-256-CBC under `passphrase` when that is not null (as `openssl genpkey
// -aes256` writes it: "ENCRYPTED PRIVATE KEY"), and its public half as a "PUBLIC KEY" PEM (as
// `openssl pkey -pubout` writes it) into a new file at `path` + ".pub", mode 0644. An existing
// file, or link, at either path is never replaced; after a failure neither file is left.
NewKeyFiles writeNewPemKey(const std::string& path, int bits,
                           const SecretBytes* passphrase = nullptr);

// The public exponent of the keys writeNewPemKey makes.
constexpr unsigned long kPublicExponent = 65537;

}  // namespace rsapw

#endif  // RSAPW_PEM_KEY_H
