// rsapw's commands, as the command line has chosen them. Each returns normally on success and
// throws Failure (exit status 1) or UsageError (exit status 2) with a one-line cause; nothing is
// written to standard output unless the command succeeds.
#ifndef RSAPW_COMMANDS_H
#define RSAPW_COMMANDS_H

#include <string>

#include "passphrase_source.h"

namespace rsapw {

// The key a command uses: a PEM key file, or (no file) the process's default key, which the
// library gets from the key server.
struct KeyChoice {
    bool fromFile = false;
    std::string path;
};

struct KeygenOptions {
    std::string out;
    int bits = 3072;
    bool allowWeak = false;  // --bits under kMinimumStrongBits was allowed
    // The new key file's passphrase: from `passout`, or typed twice on the terminal
    // (`encrypt`); with neither the file has none.
    bool protect = false;
    bool encrypt = false;
    PassphraseSource passout;
};

struct EncryptOptions {
    KeyChoice key;            // a private or a public key file
    bool binary = false;      // the password is all of standard input, byte for byte
    bool allowEmpty = false;  // an empty password is encrypted rather than refused
    PassphraseSource passin;
};

struct DecryptOptions {
    KeyChoice key;
    bool fromArgument = false;  // the ciphertext is `cipherText`, not standard input
    std::string cipherText;
    bool show = false;  // the password may be written to a terminal
    PassphraseSource passin;
};

struct KeyOptions {
    KeyChoice key;  // without a file (only with `fingerprint`): the key server's default key
    bool publicOnly = false;
    bool fingerprint = false;  // print the fingerprint and size instead of the texts
    bool show = false;         // the private exponent may be written to a terminal
    PassphraseSource passin;
};

struct ReencryptOptions {
    KeyChoice key;   // the key the texts are encrypted with now (private, or the default key)
    std::string to;  // the key file they are encrypted with from now on (public or private)
    PassphraseSource passin;  // for both key files
};

// The smallest key size keygen makes without --allow-weak, and its bounds.
constexpr int kMinimumStrongBits = 2048;
constexpr int kMinimumBits = 512;
constexpr int kMaximumBits = 16384;
// Bounds on what is read: far beyond any password (a line, or all of standard input with
// --binary), and its ciphertext in any key size.
constexpr std::size_t kMaxPasswordBytes = 1024 * 1024;
constexpr std::size_t kMaxCipherTextBytes = 4 * kMaxPasswordBytes;
// What reencrypt reads at most: many thousands of stored texts.
constexpr std::size_t kMaxReencryptBytes = 16 * kMaxCipherTextBytes;

void keygen(KeygenOptions& options);
void encrypt(EncryptOptions& options);
void decrypt(DecryptOptions& options);
void printKey(KeyOptions& options);
void reencrypt(ReencryptOptions& options);

}  // namespace rsapw

#endif  // RSAPW_COMMANDS_H
