// The key file: a PEM RSA private key (PKCS #1 or PKCS #8, unencrypted) that only its owner may
// read or write, with a modulus of at least kMinModulusBits. Loading checks all of that and
// keeps only the three numbers, as lowercase hexadecimal text in wiped buffers.
#ifndef RSAKEYD_KEY_FILE_H
#define RSAKEYD_KEY_FILE_H

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "openssl_holders.h"
#include "secret_bytes.h"

namespace rsakeyd {

// The key as the server hands it out. Move-only; wiped when released.
struct ServedKey {
    SecretBytes modulus;          // n
    SecretBytes publicExponent;   // e
    SecretBytes privateExponent;  // d
    int bits = 0;                 // of the modulus
    std::string fingerprint;      // SHA256:... of the public half (key_fingerprint.h)
};

// Why a key file was refused; the numbers are the codes of the reload failure record.
enum class KeyFileProblem {
    none = 0,
    unreadable = 1,     // cannot be opened or read, or is not a regular file
    tooOpen = 2,        // group or others may read or write it
    wrongOwner = 3,     // owned by someone other than the server's user or root
    tooLarge = 4,       // larger than any key file
    notPrivateKey = 5,  // no PEM private key in it
    encrypted = 6,      // a passphrase protects it
    notRsa = 7,         // a private key, but not RSA
    tooSmall = 8,       // modulus under kMinModulusBits
    inconsistent = 9,   // its numbers do not make a valid RSA key
    // The file may be sound: the secure heap had no room for its key (the numbers from 10 on
    // up to 13 are the TLS files' problems, tls_context.h).
    heapExhausted = 14,
};

// What `problem` means, in a few words for records ("too open").
const char* problemMeaning(KeyFileProblem problem);

struct KeyFileResult {
    KeyFileProblem problem = KeyFileProblem::none;
    // When refused: one line that says what is wrong with which file and what to do.
    std::string reason;
    // When loaded with a modulus under kRecommendedModulusBits: one line saying so; else empty.
    std::string warning;
    ServedKey key;
};

using PrivateKey = rsaapi_wire::PkeyPtr;

struct PrivateKeyFile {
    KeyFileProblem problem = KeyFileProblem::none;
    std::string reason;  // when refused: one line naming the file, what is wrong, what to do
    PrivateKey key;      // when not refused: the key, of any algorithm
};

// Reads the PEM private key at `path` after the checks every private key file of the server gets:
// a regular file of at most kMaxKeyFileBytes that group and others can neither read nor write
// (or, as a service manager's credential, whose access list lets only the server's user read
// it besides its owner), owned by the server's user or root, and not encrypted. `what` names
// the file in the reasons ("key file", "TLS key file"). The file's text is wiped once it is
// parsed. Any thread may call it; it leaves the calling thread's OpenSSL error queue empty.
PrivateKeyFile readPrivateKeyFile(const std::string& path, const std::string& what);

// Reads and checks the key file at `path`. Never writes the key anywhere; the file's text is
// wiped once it is parsed. Any thread may call it; it uses the calling thread's OpenSSL error
// queue and leaves it empty.
KeyFileResult loadKeyFile(const std::string& path);

}  // namespace rsakeyd

#endif  // RSAKEYD_KEY_FILE_H
