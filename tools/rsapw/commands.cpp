// What the commands share: the default key checked before a password is typed or a ciphertext
// judged, a secret typed twice and asked again while the entries differ (three times, as passwd
// does), and a ciphertext taken only as hexadecimal text, its refusal naming where the first
// byte that is not stands.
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

#include "failure.h"
#include "file_io.h"
#include "key_server.h"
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
        KeyFile file = readPemKey(
            choice.path, use == KeyUse::decryption ? KeyParts::All : KeyParts::Public, passin);
        if (use == KeyUse::decryption && !file.hasPrivate) {
            throw Failure("decryption needs the private key; key file " + quoted(choice.path) +
                          " holds only the public key");
        }
        m_fingerprint = file.fingerprint;
        m_key.reset(new SecretKey(std::move(file.key)));
    }
    // What the library takes: the key, or null for the default key.
    const RsaKey* get() const { return m_key.get(); }
    // The key file's key's fingerprint; empty for the default key.
    const std::string& fingerprint() const { return m_fingerprint; }

private:
    std::unique_ptr<SecretKey> m_key;
    std::string m_fingerprint;
};

// Makes sure the default key can be had before it is relied on, so that a key server that
// cannot be reached is told apart from a ciphertext that does not decrypt, and a password is
// never typed for a call that cannot succeed. The failure's line names the cause.
void requireDefaultKey()
{
    const std::unique_ptr<ChannelWitness> witness = makeChannelWitness();
    const SecretPassword nothing{SecretBytes()};
    AutoPassword cipherText;
    if (TRsaAlgorithm::encrypt(nothing, cipherText, nullptr) != 0) {
        throw Failure(defaultKeyFailureLine(witness.get(), witness ? witness->libraryCode() : 0));
    }
}

const char kEmptyPassword[] =
    "the password is empty (use --allow-empty to encrypt an empty password)";
const char kEmptyPassphrase[] =
    "the passphrase is empty: it would protect nothing (leave out --encrypt and --passout for "
    "a key file without one)";

// How often two entries that differ are asked again, as passwd does.
constexpr int kEntryTries = 3;

// A secret typed twice on the terminal, asked again while the two differ, kEntryTries times at
// most. `what` names it in the failures ("password"); an empty first entry throws `empty`
// unless `allowEmpty`.
SecretBytes enteredTwice(const std::string& prompt, const std::string& againPrompt,
                         const std::string& what, bool allowEmpty, const std::string& empty)
{
    Terminal terminal;
    for (int attempt = 1;; ++attempt) {
        SecretBytes first;
        SecretBytes second;
        if (!terminal.readSecretLine(prompt, first)) {
            throw Failure("no " + what + " entered");
        }
        if (first.empty() && !allowEmpty) {
            throw Failure(empty);
        }
        if (!terminal.readSecretLine(againPrompt, second)) {
            throw Failure("no " + what + " entered");
        }
        if (first.size() == second.size() &&
            CRYPTO_memcmp(first.data(), second.data(), first.size()) == 0) {
            return first;
        }
        if (attempt == kEntryTries) {
            throw Failure("the two " + what + "s differ");
        }
        terminal.say("The two entries differ; try again.\n");
    }
}

bool isSpace(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Where in a text its bytes stand: a byte's line and column, both from 1.
struct TextPlace {
    std::size_t line = 1;
    std::size_t column = 1;
};

// A ciphertext text without the whitespace around it, and where it starts in what was read.
struct CipherText {
    std::string text;
    std::size_t offset = 0;
};

// `size` bytes at `data` without the whitespace around them.
CipherText trimmed(const char* data, std::size_t size)
{
    std::size_t begin = 0;
    std::size_t end = size;
    while (begin < end && isSpace(data[begin])) {
        ++begin;
    }
    while (end > begin && isSpace(data[end - 1])) {
        --end;
    }
    return CipherText{std::string(data + begin, end - begin), begin};
}

// The offset of the first byte of `text` that is no hexadecimal digit, or npos.
std::size_t firstNonHex(const std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (std::isxdigit(static_cast<unsigned char>(text[i])) == 0) {
            return i;
        }
    }
    return std::string::npos;
}

// The line and column of the byte at `offset` of `size` bytes at `data`.
TextPlace placeOf(const char* data, std::size_t offset)
{
    TextPlace place;
    for (std::size_t i = 0; i < offset; ++i) {
        if (data[i] == '\n') {
            ++place.line;
            place.column = 1;
        } else {
            ++place.column;
        }
    }
    return place;
}

const char kNotHex[] = "the ciphertext is not hexadecimal";

// Only hexadecimal text of whole bytes is a ciphertext: the library would take other bytes as
// raw ciphertext. Text with other bytes throws its own failure, which `where` places (given the
// offset of the first such byte in `text`); an odd number of digits is a damaged ciphertext.
template <typename Where>
void checkHexText(const std::string& text, const Where& where, const std::string& prefix)
{
    const std::size_t bad = firstNonHex(text);
    if (bad != std::string::npos) {
        throw Failure(prefix + kNotHex + " (" + where(bad) + ")");
    }
    if (text.size() % 2 != 0) {
        throw Failure(prefix + kDecryptionFailed);
    }
}

// The ciphertext text from the argument or from standard input, without the whitespace
// around it, checked to be hexadecimal.
std::string cipherTextOf(const DecryptOptions& options)
{
    if (options.fromArgument) {
        const CipherText cipher = trimmed(options.cipherText.data(), options.cipherText.size());
        if (!cipher.text.empty()) {
            checkHexText(
                cipher.text,
                [&cipher](std::size_t bad) {
                    return "column " + std::to_string(cipher.offset + bad + 1) + " of the argument";
                },
                std::string());
        }
        return cipher.text;
    }
    const SecretBytes input = readAll(STDIN_FILENO, kMaxCipherTextBytes, "standard input");
    const CipherText cipher = trimmed(input.data(), input.size());
    if (!cipher.text.empty()) {
        checkHexText(
            cipher.text,
            [&cipher, &input](std::size_t bad) {
                const TextPlace place = placeOf(input.data(), cipher.offset + bad);
                return "line " + std::to_string(place.line) + ", column " +
                       std::to_string(place.column) + " of standard input";
            },
            std::string());
    }
    return cipher.text;
}

void writeOut(const std::string& text)
{
    writeAll(STDOUT_FILENO, text.data(), text.size(), "standard output");
}

// "3072 SHA256:... (RSA)", as ssh-keygen -l shows a key.
std::string fingerprintLine(int bits, const std::string& fingerprint)
{
    return std::to_string(bits) + " " + fingerprint + " (RSA)\n";
}

// The default key's size and fingerprint, and the route that served it, as the key server
// answers this process; never the key.
void printServedFingerprint()
{
    const std::unique_ptr<ChannelWitness> witness = makeChannelWitness();
    const ServedKey served = requestDefaultKey(witness.get());
    if (served.code != 0) {
        throw Failure(defaultKeyFailureLine(witness.get(), served.code));
    }
    writeOut(fingerprintLine(served.bits, served.fingerprint) +
             "route: " + (served.route.empty() ? std::string(kRouteNotTold) : served.route) + "\n");
}

// The failure of a reencrypt whose every one of `count` lines failed: most often texts of
// another key than the one they were decrypted with, so the line names that key.
std::string allLinesFail(std::size_t count, const ChosenKey& from)
{
    std::string key;
    if (from.get() != nullptr) {
        key = "the key --key names, " + from.fingerprint();
    } else {
        key = "the default key";
        const std::unique_ptr<ChannelWitness> witness = makeChannelWitness();
        const ServedKey served = requestDefaultKey(witness.get());
        if (served.code == 0) {
            key += " the key server serves, " + served.fingerprint;
        }
    }
    return "all " + std::to_string(count) + " lines fail: are they texts of " + key + "?";
}

}  // namespace

void keygen(KeygenOptions& options)
{
    SecretBytes passphrase;
    if (options.protect) {
        passphrase =
            options.encrypt
                ? enteredTwice("Passphrase for the new key file " + quoted(options.out) + ": ",
                               "Passphrase again: ", "passphrase", false, kEmptyPassphrase)
                : options.passout.passphraseFor(options.out);
        if (passphrase.empty()) {
            throw Failure(kEmptyPassphrase);
        }
    }
    const NewKeyFiles made =
        writeNewPemKey(options.out, options.bits, options.protect ? &passphrase : nullptr);
    const std::string report = fingerprintLine(options.bits, made.fingerprint) +
                               "private key: " + quoted(options.out) + " (mode 0600" +
                               (options.protect ? ", protected by the passphrase" : "") +
                               ")\npublic key: " + quoted(made.publicPath) + " (mode 0644)\n";
    (void)std::fputs(report.c_str(), stderr);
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
        bytes = enteredTwice("Password: ", "Password again: ", "password", options.allowEmpty,
                             kEmptyPassword);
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
    // The key before the text: a key that cannot be had is named as such, whatever the text.
    const ChosenKey key(options.key, KeyUse::decryption, options.passin);
    if (key.get() == nullptr) {
        requireDefaultKey();
    }
    const std::string text = cipherTextOf(options);
    if (text.empty()) {
        throw Failure("no ciphertext: give it as the argument or on standard input");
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
    if (!options.key.fromFile) {
        printServedFingerprint();
        return;
    }
    const std::string& path = options.key.path;
    const KeyFile file =
        readPemKey(path, secretOut ? KeyParts::All : KeyParts::Public, options.passin);
    if (options.fingerprint) {
        if (file.fingerprint.empty()) {
            throw Failure("the crypto library cannot encode the key of " + quoted(path));
        }
        writeOut(fingerprintLine(file.bits, file.fingerprint));
        return;
    }
    if (secretOut && !file.hasPrivate) {
        throw Failure("key file " + quoted(path) +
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
        (void)std::fputs("warning: the privateExponent text is the private key; keep it secret\n",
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

    // All or nothing: the new texts are written only once every line is done. Every line is
    // tried, so that a failure of all of them is told as such.
    std::string out;
    std::string firstFailure;
    std::size_t texts = 0;
    std::size_t failed = 0;
    std::size_t lineNumber = 0;
    std::size_t begin = 0;
    while (begin < input.size()) {
        const char* data = input.data();
        const void* newline = std::memchr(data + begin, '\n', input.size() - begin);
        const std::size_t end =
            newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - data)
                               : input.size();
        ++lineNumber;
        const CipherText cipher = trimmed(data + begin, end - begin);
        begin = end + 1;
        if (cipher.text.empty()) {
            out += '\n';
            continue;
        }
        ++texts;
        const std::string where = "line " + std::to_string(lineNumber) + ": ";
        SecretPassword password;
        try {
            checkHexText(
                cipher.text,
                [&cipher](std::size_t bad) {
                    return "column " + std::to_string(cipher.offset + bad + 1);
                },
                where);
            if (TRsaAlgorithm::decrypt(AutoPassword(cipher.text), password, from.get()) != 0) {
                throw Failure(where + kDecryptionFailed);
            }
        } catch (const Failure& failure) {
            if (firstFailure.empty()) {
                firstFailure = failure.what();
            }
            ++failed;
            continue;
        }
        if (!firstFailure.empty()) {
            continue;
        }
        AutoPassword cipherText;
        if (TRsaAlgorithm::encrypt(password, cipherText, to.get()) != 0) {
            throw Failure(where + "encryption with the new key failed");
        }
        out.append(cipherText.getData(), static_cast<std::size_t>(cipherText.getLength()));
        out += '\n';
    }
    if (failed > 1 && failed == texts) {
        throw Failure(allLinesFail(texts, from));
    }
    if (!firstFailure.empty()) {
        throw Failure(firstFailure);
    }
    writeOut(out);
}

}  // namespace rsapw
