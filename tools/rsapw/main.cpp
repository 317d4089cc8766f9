// rsapw: the operator's tool for the rsaapi library. Makes RSA key files, encrypts passwords into
// the ciphertext text that the platform's processes decrypt (with a private or a public key),
// decrypts such text, moves stored texts to a new key, and shows a key file as the texts of an
// RsaKey or as its fingerprint. Exit status: 0 done, 1 failed, 2 misused.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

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
    // Before any secret is read: no core dump, and no other process of the user may trace this
    // one or read its memory through /proc (as ssh-agent does).
    const struct rlimit noCore {
        0, 0
    };
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || ::setrlimit(RLIMIT_CORE, &noCore) != 0) {
        report("cannot keep this process's memory out of core dumps and from other processes");
        return kFailed;
    }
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

    // --passin of the commands that read key files.
    const auto addPassin = [](CLI::App* command, std::string& source) {
        return command->add_option(
            "--passin", source,
            "Where the passphrase of a protected key file comes from: file:PATH (its first "
            "line) or fd:N (the first line read from descriptor N); default: the terminal");
    };

    rsapw::KeygenOptions keygen;
    CLI::App* keygenCommand = app.add_subcommand(
        "keygen", "Make a new RSA key (e = 65537) and write it to a new PEM private key file "
                  "with mode 0600, and its public key to FILE.pub with mode 0644; never "
                  "replaces a file. The key's fingerprint and the two paths go to standard "
                  "error");
    keygenCommand->add_option("--out", keygen.out, "The private key file to create")->required();
    keygenCommand->add_option("--bits", keygen.bits,
                              "The modulus size in bits, a multiple of 8 from 512 to 16384 "
                              "(default 3072)");
    keygenCommand->add_flag("--allow-weak", keygen.allowWeak, "Allow --bits under 2048");

    rsapw::EncryptOptions encrypt;
    CLI::App* encryptCommand = app.add_subcommand(
        "encrypt",
        "Encrypt a password and print its ciphertext text. From a terminal the password is "
        "asked twice without echo; otherwise it is the first line of standard input");
    CLI::Option* encryptKey = encryptCommand->add_option(
        "--key", encrypt.key.path,
        "PEM RSA private or public key file (default: the process's default key from the key "
        "server)");
    std::string encryptPassin;
    CLI::Option* encryptPassinOption = addPassin(encryptCommand, encryptPassin);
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
    decryptCommand->add_flag("--show", decrypt.show,
                             "Write the password to a terminal, too (with a newline there)");
    std::string decryptPassin;
    CLI::Option* decryptPassinOption = addPassin(decryptCommand, decryptPassin);

    rsapw::KeyOptions key;
    CLI::App* keyCommand = app.add_subcommand(
        "key", "Print a key file's key as the hexadecimal texts an RsaKey takes: modulus=, "
               "publicExponent= and privateExponent= lines; or its fingerprint");
    keyCommand->add_option("--key", key.path, "PEM RSA private or public key file")->required();
    CLI::Option* publicOnly = keyCommand->add_flag(
        "--public", key.publicOnly, "Print only the modulus and public exponent");
    keyCommand
        ->add_flag("--fingerprint", key.fingerprint,
                   "Print the key's size and fingerprint as ssh-keygen -l does (SHA256: and "
                   "the unpadded base64 of the SHA-256 digest of the key's SSH form)")
        ->excludes(publicOnly);
    keyCommand->add_flag("--show", key.show, "Write the private exponent to a terminal, too");
    std::string keyPassin;
    CLI::Option* keyPassinOption = addPassin(keyCommand, keyPassin);

    rsapw::ReencryptOptions reencrypt;
    CLI::App* reencryptCommand = app.add_subcommand(
        "reencrypt",
        "Read ciphertext texts from standard input, one a line, and write each encrypted with "
        "the key of --to instead, in the same order (empty lines stay empty). All or nothing: "
        "when a line fails, nothing is written. The passwords never leave the process");
    CLI::Option* reencryptKey = reencryptCommand->add_option(
        "--key", reencrypt.key.path,
        "PEM RSA private key file the texts are encrypted with now (default: the process's "
        "default key from the key server)");
    reencryptCommand
        ->add_option("--to", reencrypt.to,
                     "PEM RSA public or private key file to encrypt the texts with")
        ->required();
    std::string reencryptPassin;
    CLI::Option* reencryptPassinOption = addPassin(reencryptCommand, reencryptPassin);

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
        report("a command is needed: keygen, encrypt, decrypt, reencrypt or key", usageHint(app));
        return kMisused;
    }

    // The library reports through the platform's logging service, which writes to standard
    // error here; its records are shown only when asked for, so that a failure is one line.
    // Its error records are still made, so that the line can name the cause.
    if (!verbose) {
        LogProcess::setThreshold(LogProcess::kErrorLevel);
        LogProcess::setOutput(false);
    }

    try {
        // The passphrase's source, when given.
        const auto passin = [](const CLI::Option* option, const std::string& text) {
            return option->count() > 0 ? rsapw::PassphraseSource::parse(text)
                                       : rsapw::PassphraseSource();
        };
        if (keygenCommand->parsed()) {
            rsapw::keygen(keygen);
        } else if (encryptCommand->parsed()) {
            encrypt.key.fromFile = encryptKey->count() > 0;
            encrypt.passin = passin(encryptPassinOption, encryptPassin);
            rsapw::encrypt(encrypt);
        } else if (decryptCommand->parsed()) {
            decrypt.key.fromFile = decryptKey->count() > 0;
            decrypt.fromArgument = cipherText->count() > 0;
            decrypt.passin = passin(decryptPassinOption, decryptPassin);
            rsapw::decrypt(decrypt);
        } else if (keyCommand->parsed()) {
            key.passin = passin(keyPassinOption, keyPassin);
            rsapw::printKey(key);
        } else if (reencryptCommand->parsed()) {
            reencrypt.key.fromFile = reencryptKey->count() > 0;
            reencrypt.passin = passin(reencryptPassinOption, reencryptPassin);
            rsapw::reencrypt(reencrypt);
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
