// rsapw's four commands, as the command line has chosen them. Each returns normally on success
// and throws Failure (exit status 1) or UsageError (exit status 2) with a one-line cause;
// nothing is written to standard output unless the command succeeds.
#ifndef RSAPW_COMMANDS_H
#define RSAPW_COMMANDS_H

#include <string>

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
};

struct EncryptOptions {
    KeyChoice key;
    bool binary = false;      // the password is all of standard input, byte for byte
    bool allowEmpty = false;  // an empty password is encrypted rather than refused
};

struct DecryptOptions {
    KeyChoice key;
    bool fromArgument = false;  // the ciphertext is `cipherText`, not standard input
    std::string cipherText;
    bool show = false;  // the password may be written to a terminal
};

struct KeyOptions {
    std::string path;
    bool publicOnly = false;
};

// The smallest key size keygen makes without --allow-weak.
constexpr int kMinimumStrongBits = 2048;
// Bounds on what is read: far beyond any password, and its ciphertext in any key size.
constexpr std::size_t kMaxPasswordBytes = 1024 * 1024;
constexpr std::size_t kMaxCipherTextBytes = 4 * kMaxPasswordBytes;

void keygen(const KeygenOptions& options);
void encrypt(const EncryptOptions& options);
void decrypt(const DecryptOptions& options);
void printKey(const KeyOptions& options);

}  // namespace rsapw

#endif  // RSAPW_COMMANDS_H
