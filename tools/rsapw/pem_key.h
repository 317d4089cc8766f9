// RSA private key files in PEM: PKCS #1 ("RSA PRIVATE KEY") or PKCS #8 ("PRIVATE KEY",
// "ENCRYPTED PRIVATE KEY"), with or without a passphrase, read into the three texts of an
// RsaKey; and new key files. Every failure throws Failure with a one-line cause. Not
// thread-safe (a passphrase is asked on the terminal).
#ifndef RSAPW_PEM_KEY_H
#define RSAPW_PEM_KEY_H

#include <string>

#include "secret.h"

namespace rsapw {

// Which of a key's texts to take from its file.
enum class KeyParts {
    Public,  // modulus and public exponent; the private exponent stays empty
    All,
};

// The key in the PEM file at `path` as lowercase hexadecimal texts. A passphrase, when the file
// has one, is asked on the terminal. A file that group or others may access gets a warning on
// standard error.
SecretKey readPemKey(const std::string& path, KeyParts parts);

// Generates an RSA key of `bits` bits with the public exponent 65537 and writes it as an
// unprotected PKCS #8 PEM private key (as `openssl genpkey` writes one) into a new file at
// `path`, created with mode 0600. An existing file, or link, at `path` is never replaced.
void writeNewPemKey(const std::string& path, int bits);

// The public exponent of the keys writeNewPemKey makes.
constexpr unsigned long kPublicExponent = 65537;

}  // namespace rsapw

#endif  // RSAPW_PEM_KEY_H
