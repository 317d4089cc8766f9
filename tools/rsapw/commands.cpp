#include "commands.h"

#include <unistd.h>

#include <openssl/crypto.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <rsaapi.h>

#include "default_key_failure.h"
#include "failure.h"
#include "file_io.h"
#include "pem_key.h"
#include "secret.h"
#include "terminal.h"

namespace rsapw {
namespace {

const char kDecryptionFailed[] = "decryption failed: wrong key or damaged ciphertext";

std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

// What a key is used for: which of its texts are needed.
enum class KeyUse {
    encryption,  // a public or a private key file
    decryption,  // a private key file
};

// The key of a command: read from its file, or none for the default key.
class ChosenKey {
public:
    ChosenKey(const KeyChoice& choice, KeyUse use, PassphraseSource& passin)
    {
        if (!choice.fromFile) {
            return;
        }
        KeyFile file = readPemKey(choice.path,
                                  use == KeyUse::decryption ? KeyParts::All : KeyParts::Public,
                                  passin);
        if (use == KeyUse::decryption && !file.hasPrivate) {
            throw Failure("decryption needs the private key; key file " + quoted(choice.path) +
                          " holds only the public key");
        }
        m_key.reset(new SecretKey(std::move(file.key)));
    }
    // What the library takes: the key, or null for the default key.
    const RsaKey* get() const { return m_key.get(); }

private:
    std::unique_ptr<SecretKey> m_key;
};

// Makes sure the default key can be had before it is relied on, so that a key server that
// cannot be reached is told apart from a ciphertext that does not decrypt, and a password is
// never typed for a call that cannot succeed. The failure's line names the cause.
void requireDefaultKey()
{
    const DefaultKeyFailure failure;
    const SecretPassword nothing{SecretBytes()};
    AutoPassword cipherText;
    if (TRsaAlgorithm::encrypt(nothing, cipherText, nullptr) != 0) {
        throw Failure(failure.line());
    }
}

const char kEmptyPassword[] =
    "the password is empty (use --allow-empty to encrypt an empty password)";

// The password typed twice on the terminal; an empty first entry is refused unless
// `allowEmpty`.
SecretBytes passwordFromTerminal(bool allowEmpty)
{
    Terminal terminal;
    SecretBytes first;
    SecretBytes second;
    if (!terminal.readSecretLine("Password: ", first)) {
        throw Failure("no password entered");
    }
    if (first.empty() && !allowEmpty) {
        throw Failure(kEmptyPassword);
    }
    if (!terminal.readSecretLine("Password again: ", second)) {
        throw Failure("no password entered");
    }
    if (first.size() != second.size() ||
        CRYPTO_memcmp(first.data(), second.data(), first.size()) != 0) {
        throw Failure("the two passwords differ");
    }
    return first;
}

bool isSpace(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool isHexText(const std::string& text)
{
    if (text.empty() || text.size() % 2 != 0) {
        return false;
    }
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return true;
}

// `size` bytes at `data` without the whitespace around them.
std::string trimmed(const char* data, std::size_t size)
{
    std::size_t begin = 0;
    std::size_t end = size;
    while (begin < end && isSpace(data[begin])) {
        ++begin;
    }
    while (end > begin && isSpace(data[end - 1])) {
        --end;
    }
    return std::string(data + begin, end - begin);
}

// The ciphertext text from the argument or from standard input, without the whitespace
// around it.
std::string cipherTextOf(const DecryptOptions& options)
{
    if (options.fromArgument) {
        return trimmed(options.cipherText.data(), options.cipherText.size());
    }
    const SecretBytes input = readAll(STDIN_FILENO, kMaxCipherTextBytes, "standard input");
    return trimmed(input.data(), input.size());
}

void writeOut(const std::string& text)
{
    writeAll(STDOUT_FILENO, text.data(), text.size(), "standard output");
}

// The key size keygen is asked for, checked.
int bitsOf(const KeygenOptions& options)
{
    const std::string& text = options.bits;
    char* end = nullptr;
    errno = 0;
    const long bits = text.empty() || std::isdigit(static_cast<unsigned char>(text[0])) == 0
                          ? -1
                          : std::strtol(text.c_str(), &end, 10);
    if (bits < 0 || end == nullptr || *end != '\0') {
        throw UsageError("--bits: '" + text + "' is not a number");
    }
    if (errno == ERANGE || bits < kMinimumBits || bits > kMaximumBits) {
        throw UsageError("--bits " + text + " is outside " + std::to_string(kMinimumBits) +
                         " to " + std::to_string(kMaximumBits));
    }
    // The crypto library would quietly make a smaller key than asked.
    if (bits % 8 != 0) {
        throw UsageError("--bits must be a multiple of 8 (" + text + " is not)");
    }
    if (bits < kMinimumStrongBits && !options.allowWeak) {
        throw UsageError("--bits under " + std::to_string(kMinimumStrongBits) +
                         " makes a weak key; add --allow-weak to make one anyway");
    }
    return static_cast<int>(bits);
}

// "3072 SHA256:... (RSA)", as ssh-keygen -l shows a key.
std::string fingerprintLine(int bits, const std::string& fingerprint)
{
    return std::to_string(bits) + " " + fingerprint + " (RSA)\n";
}

}  // namespace

void keygen(const KeygenOptions& options)
{
    if (options.out == "-") {
        throw UsageError("--out - is refused: a key is never written to standard output; "
                         "name a new file");
    }
    const int bits = bitsOf(options);
    const NewKeyFiles made = writeNewPemKey(options.out, bits);
    const std::string report = fingerprintLine(bits, made.fingerprint) + "private key: " +
                               quoted(options.out) + " (mode 0600)\npublic key: " +
                               quoted(made.publicPath) + " (mode 0644)\n";
    std::fputs(report.c_str(), stderr);
}

void encrypt(EncryptOptions& options)
{
    const bool interactive = isTerminal(STDIN_FILENO);
    if (interactive && options.binary) {
        throw UsageError("--binary reads the password from standard input, which is a terminal");
    }
    // The key first: a key that cannot be had fails before a password is typed.
    const ChosenKey key(options.key, KeyUse::encryption, options.passin);
    if (key.get() == nullptr) {
        requireDefaultKey();
    }

    SecretBytes bytes;
    if (interactive) {
        bytes = passwordFromTerminal(options.allowEmpty);
    } else if (options.binary) {
        bytes = readAll(STDIN_FILENO, kMaxPasswordBytes, "standard input");
    } else if (!readFirstLine(STDIN_FILENO, kMaxPasswordBytes, "standard input", bytes)) {
        throw Failure("no password on standard input");
    }
    // An empty line is most often a variable that was never set, not a password.
    if (bytes.empty() && !options.allowEmpty) {
        throw Failure(kEmptyPassword);
    }
    const SecretPassword password(std::move(bytes));

    AutoPassword cipherText;
    if (TRsaAlgorithm::encrypt(password, cipherText, key.get()) != 0) {
        throw Failure("encryption failed; run with --verbose to see why");
    }
    std::string line(cipherText.getData(), static_cast<std::size_t>(cipherText.getLength()));
    line += '\n';
    writeOut(line);
}

void decrypt(DecryptOptions& options)
{
    const bool toTerminal = isTerminal(STDOUT_FILENO);
    if (!options.show && toTerminal) {
        throw Failure("refusing to write the password to the terminal; redirect standard output "
                      "or use --show");
    }
    const std::string text = cipherTextOf(options);
    if (text.empty()) {
        throw Failure("no ciphertext: give it as the argument or on standard input");
    }
    // Only hexadecimal text: the library would take other bytes as raw ciphertext.
    if (!isHexText(text)) {
        throw Failure(kDecryptionFailed);
    }
    const ChosenKey key(options.key, KeyUse::decryption, options.passin);
    if (key.get() == nullptr) {
        requireDefaultKey();
    }
    SecretPassword password;
    if (TRsaAlgorithm::decrypt(AutoPassword(text), password, key.get()) != 0) {
        throw Failure(kDecryptionFailed);
    }
    const SecretBytes& bytes = password.bytes();
    writeAll(STDOUT_FILENO, bytes.data(), bytes.size(), "standard output");
    // On a terminal the shell's prompt then starts on a line of its own; in a file or a pipe
    // the password's bytes stay exact.
    if (toTerminal) {
        writeOut("\n");
    }
}

void printKey(KeyOptions& options)
{
    const bool secretOut = !options.publicOnly && !options.fingerprint;
    // Before a passphrase is asked for nothing.
    if (secretOut && !options.show && isTerminal(STDOUT_FILENO)) {
        throw Failure("refusing to write the private exponent to the terminal; redirect standard "
                      "output, or use --public, --fingerprint or --show");
    }
    const KeyFile file =
        readPemKey(options.path, secretOut ? KeyParts::All : KeyParts::Public, options.passin);
    if (options.fingerprint) {
        if (file.fingerprint.empty()) {
            throw Failure("the crypto library cannot encode the key of " + quoted(options.path));
        }
        writeOut(fingerprintLine(file.bits, file.fingerprint));
        return;
    }
    if (secretOut && !file.hasPrivate) {
        throw Failure("key file " + quoted(options.path) +
                      " holds only the public key; use --public or --fingerprint");
    }
    const SecretKey& key = file.key;
    SecretBytes out;
    const auto add = [&out](const char* name, const std::string& value) {
        out.insert(out.end(), name, name + std::strlen(name));
        out.push_back('=');
        out.insert(out.end(), value.begin(), value.end());
        out.push_back('\n');
    };
    out.reserve(3 * (key.modulus.size() + 20));
    add("modulus", key.modulus);
    add("publicExponent", key.publicExponent);
    if (secretOut) {
        std::fputs("warning: the privateExponent text is the private key; keep it secret\n",
                   stderr);
        add("privateExponent", key.privateExponent);
    }
    writeAll(STDOUT_FILENO, out.data(), out.size(), "standard output");
}

void reencrypt(ReencryptOptions& options)
{
    const ChosenKey from(options.key, KeyUse::decryption, options.passin);
    const ChosenKey to(KeyChoice{true, options.to}, KeyUse::encryption, options.passin);
    if (from.get() == nullptr) {
        requireDefaultKey();
    }
    const SecretBytes input = readAll(STDIN_FILENO, kMaxReencryptBytes, "standard input");

    // All or nothing: the new texts are written only once every line is done.
    std::string out;
    std::size_t lineNumber = 0;
    std::size_t begin = 0;
    while (begin < input.size()) {
        const char* data = input.data();
        const void* newline = std::memchr(data + begin, '\n', input.size() - begin);
        const std::size_t end =
            newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - data)
                               : input.size();
        ++lineNumber;
        const std::string text = trimmed(data + begin, end - begin);
        begin = end + 1;
        if (text.empty()) {
            out += '\n';
            continue;
        }
        const std::string where = "line " + std::to_string(lineNumber) + ": ";
        SecretPassword password;
        if (!isHexText(text) ||
            TRsaAlgorithm::decrypt(AutoPassword(text), password, from.get()) != 0) {
            throw Failure(where + kDecryptionFailed);
        }
        AutoPassword cipherText;
        if (TRsaAlgorithm::encrypt(password, cipherText, to.get()) != 0) {
            throw Failure(where + "encryption with the new key failed");
        }
        out.append(cipherText.getData(), static_cast<std::size_t>(cipherText.getLength()));
        out += '\n';
    }
    writeOut(out);
}

}  // namespace rsapw
