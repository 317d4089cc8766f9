// rsapw: the operator's tool for the rsaapi library. Makes RSA key files, encrypts passwords into
// the ciphertext text that the platform's processes decrypt, decrypts such text, and shows a key
// file as the three texts of an RsaKey. Exit status: 0 done, 1 failed, 2 misused.
#include <signal.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "commands.h"
#include "failure.h"
// The platform's header last, as the library does.
#include "log_process.h"

namespace {

// One line on standard error, exactly the message (and the hint), its own line breaks made
// spaces; no program name before it.
void report(const std::string& message, const std::string& hint = std::string())
{
    std::string line = message;
    for (char& c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    line += hint;
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kMisused = 2;

// Where to read more about the command that was misused.
std::string usageHint(const CLI::App& app)
{
    const std::vector<CLI::App*> chosen = app.get_subcommands();
    return " (see rsapw " + (chosen.empty() ? std::string() : chosen.front()->get_name() + " ") +
           "--help)";
}

}  // namespace

int main(int argc, char** argv)
{
    // A closed reader of standard output is a failed write, not a silent death.
    ::signal(SIGPIPE, SIG_IGN);

    CLI::App app("Encrypts and decrypts passwords with the rsaapi library, and makes its RSA "
                 "key files.\nPasswords are read from the terminal or standard input, never from "
                 "the command line.",
                 "rsapw");
    app.set_version_flag("--version", RSAPW_VERSION);
    // At most one command; none is reported below with the commands' names.
    app.require_subcommand(0, 1);
    app.fallthrough();
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose,
                 "Show the library's log records (such as the key server's error code) on "
                 "standard error");

    rsapw::KeygenOptions keygen;
    bool allowWeak = false;
    CLI::App* keygenCommand = app.add_subcommand(
        "keygen", "Make a new RSA key (e = 65537) and write it to a new PEM private key file "
                  "with mode 0600; never replaces a file");
    keygenCommand->add_option("--out", keygen.out, "The key file to create")->required();
    keygenCommand
        ->add_option("--bits", keygen.bits, "The modulus size in bits (default 3072)")
        ->check(CLI::Range(512, 16384));
    keygenCommand->add_flag("--allow-weak", allowWeak, "Allow --bits under 2048");

    rsapw::EncryptOptions encrypt;
    CLI::App* encryptCommand = app.add_subcommand(
        "encrypt",
        "Encrypt a password and print its ciphertext text. From a terminal the password is "
        "asked twice without echo; otherwise it is the first line of standard input");
    CLI::Option* encryptKey = encryptCommand->add_option(
        "--key", encrypt.key.path,
        "PEM RSA private key file (default: the process's default key from the key server)");
    encryptCommand->add_flag("--binary", encrypt.binary,
                             "The password is all of standard input, byte for byte");
    encryptCommand->add_flag("--allow-empty", encrypt.allowEmpty,
                             "Encrypt an empty password (refused otherwise)");

    rsapw::DecryptOptions decrypt;
    CLI::App* decryptCommand = app.add_subcommand(
        "decrypt", "Decrypt ciphertext text and write the password's exact bytes to standard "
                   "output, with no newline added");
    CLI::Option* decryptKey = decryptCommand->add_option(
        "--key", decrypt.key.path,
        "PEM RSA private key file (default: the process's default key from the key server)");
    CLI::Option* cipherText = decryptCommand->add_option(
        "CIPHERTEXT", decrypt.cipherText,
        "The ciphertext text (default: read from standard input); whitespace around it is "
        "ignored");
    decryptCommand->add_flag("--show", decrypt.show, "Write the password to a terminal, too");

    rsapw::KeyOptions key;
    CLI::App* keyCommand = app.add_subcommand(
        "key", "Print a key file's key as the hexadecimal texts an RsaKey takes: modulus=, "
               "publicExponent= and privateExponent= lines");
    keyCommand->add_option("--key", key.path, "PEM RSA private key file")->required();
    keyCommand->add_flag("--public", key.publicOnly, "Print only the modulus and public exponent");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return kDone;
    } catch (const CLI::CallForVersion& version) {
        std::printf("rsapw %s\n", version.what());
        return kDone;
    } catch (const CLI::ParseError& error) {
        report(error.what(), usageHint(app));
        return kMisused;
    }
    if (app.get_subcommands().empty()) {
        report("a command is needed: keygen, encrypt, decrypt or key", usageHint(app));
        return kMisused;
    }

    // The library reports through the platform's logging service, which writes to standard
    // error here; its records are shown only when asked for, so that a failure is one line.
    if (!verbose) {
        LogProcess::setThreshold(LogProcess::kErrorLevel + 1);
    }

    try {
        if (keygenCommand->parsed()) {
            if (keygen.bits < rsapw::kMinimumStrongBits && !allowWeak) {
                throw rsapw::UsageError("--bits under " +
                                        std::to_string(rsapw::kMinimumStrongBits) +
                                        " makes a weak key; add --allow-weak to make one anyway");
            }
            rsapw::keygen(keygen);
        } else if (encryptCommand->parsed()) {
            encrypt.key.fromFile = encryptKey->count() > 0;
            rsapw::encrypt(encrypt);
        } else if (decryptCommand->parsed()) {
            decrypt.key.fromFile = decryptKey->count() > 0;
            decrypt.fromArgument = cipherText->count() > 0;
            rsapw::decrypt(decrypt);
        } else if (keyCommand->parsed()) {
            rsapw::printKey(key);
        }
    } catch (const rsapw::UsageError& error) {
        report(error.what(), usageHint(app));
        return kMisused;
    } catch (const rsapw::Failure& error) {
        report(error.what());
        return kFailed;
    } catch (const std::bad_alloc&) {
        report("out of memory");
        return kFailed;
    } catch (const std::exception& error) {
        report(error.what());
        return kFailed;
    }
    return kDone;
}
