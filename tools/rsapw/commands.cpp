#include "commands.h"

#include <unistd.h>

#include <openssl/crypto.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include <rsaapi.h>

#include "failure.h"
#include "file_io.h"
#include "pem_key.h"
#include "secret.h"
#include "terminal.h"

namespace rsapw {
namespace {

const char kNoDefaultKey[] =
    "cannot get the default key from the key server; run with --verbose to see why";
const char kDecryptionFailed[] = "decryption failed: wrong key or damaged ciphertext";

// The key of a command: read from its file, or none for the default key.
class ChosenKey {
public:
    ChosenKey(const KeyChoice& choice, KeyParts parts)
    {
        if (choice.fromFile) {
            m_key.reset(new SecretKey(readPemKey(choice.path, parts)));
        }
    }
    // What the library takes: the key, or null for the default key.
    const RsaKey* get() const { return m_key.get(); }

private:
    std::unique_ptr<SecretKey> m_key;
};

// Makes sure the default key can be had before it is relied on, so that a key server that
// cannot be reached is told apart from a ciphertext that does not decrypt.
void requireDefaultKey()
{
    const SecretPassword nothing{SecretBytes()};
    AutoPassword cipherText;
    if (TRsaAlgorithm::encrypt(nothing, cipherText, nullptr) != 0) {
        throw Failure(kNoDefaultKey);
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

// The ciphertext text from the argument or from standard input, without the whitespace
// around it.
std::string cipherTextOf(const DecryptOptions& options)
{
    std::string text;
    if (options.fromArgument) {
        text = options.cipherText;
    } else {
        const SecretBytes input = readAll(STDIN_FILENO, kMaxCipherTextBytes, "standard input");
        text.assign(input.begin(), input.end());
    }
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isSpace(text[begin])) {
        ++begin;
    }
    while (end > begin && isSpace(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

void writeLine(const std::string& text)
{
    writeAll(STDOUT_FILENO, text.data(), text.size(), "standard output");
}

}  // namespace

void keygen(const KeygenOptions& options)
{
    writeNewPemKey(options.out, options.bits);
}

void encrypt(const EncryptOptions& options)
{
    const bool interactive = isTerminal(STDIN_FILENO);
    if (interactive && options.binary) {
        throw UsageError("--binary reads the password from standard input, which is a terminal");
    }
    // The key first: a key file that cannot be used fails before a password is typed.
    const ChosenKey key(options.key, KeyParts::Public);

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
        throw Failure(key.get() != nullptr ? "encryption failed; run with --verbose to see why"
                                           : kNoDefaultKey);
    }
    std::string line(cipherText.getData(), static_cast<std::size_t>(cipherText.getLength()));
    line += '\n';
    writeLine(line);
}

void decrypt(const DecryptOptions& options)
{
    if (!options.show && isTerminal(STDOUT_FILENO)) {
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
    const ChosenKey key(options.key, KeyParts::All);
    if (key.get() == nullptr) {
        requireDefaultKey();
    }
    SecretPassword password;
    if (TRsaAlgorithm::decrypt(AutoPassword(text), password, key.get()) != 0) {
        throw Failure(kDecryptionFailed);
    }
    const SecretBytes& bytes = password.bytes();
    writeAll(STDOUT_FILENO, bytes.data(), bytes.size(), "standard output");
}

void printKey(const KeyOptions& options)
{
    const SecretKey key =
        readPemKey(options.path, options.publicOnly ? KeyParts::Public : KeyParts::All);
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
    if (!options.publicOnly) {
        std::fputs("warning: the privateExponent text is the private key; keep it secret\n",
                   stderr);
        add("privateExponent", key.privateExponent);
    }
    writeAll(STDOUT_FILENO, out.data(), out.size(), "standard output");
}

}  // namespace rsapw
