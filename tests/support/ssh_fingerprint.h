// For tests: a key's fingerprint as OpenSSH's ssh-keygen computes it, to check ours against an
// implementation nobody here wrote.
#ifndef RSAAPI_TESTS_SSH_FINGERPRINT_H
#define RSAAPI_TESTS_SSH_FINGERPRINT_H

#include <string>

namespace rsaapi_test {

// The PEM forms of an RSA key file that ssh-keygen can be made to read.
enum class PemKeyForm {
    privateKey,            // PKCS #1 or PKCS #8 (ssh-keygen refuses one that others may read)
    subjectPublicKeyInfo,  // "PUBLIC KEY"
    pkcs1PublicKey,        // "RSA PUBLIC KEY"
};

// The "SHA256:..." field of what `ssh-keygen -l` prints for the key in `file`: read directly for
// a private key, converted with `ssh-keygen -i -m PKCS8` or `-m PEM` for a public one. On failure
// it adds a test failure with ssh-keygen's words and returns an empty text.
std::string sshKeygenFingerprint(const std::string& file, PemKeyForm form = PemKeyForm::privateKey);

}  // namespace rsaapi_test

#endif  // RSAAPI_TESTS_SSH_FINGERPRINT_H
