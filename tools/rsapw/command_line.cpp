/*
 * Turns the arguments of a command line into a ParsedCommand that says whether to run a command,
 * print a text and exit, or report a misuse in one line. parseCommandLine() works in stages: the
 * command word is checked against kCommands, CLI11 parses the options straight into the result's
 * fields, and a last pass checks what CLI11 cannot, such as key sizes and passphrase sources.
 * Checks in that last pass throw UsageError, which is caught there and, like the parser's errors,
 * becomes a line made by misuse(). The helpers before it build the help texts, measure how close a
 * mistyped command is, and word the hints.
 */
#include "command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "failure.h"
#include "pem_key.h"
#include "terminal.h"

namespace rsapw {
namespace {

// Ties a Command to the word typed for it. Command::none has no row, so a lookup of it finds
// nothing. A new command needs a row here, or parseCommandLine() refuses its word as unknown
// before CLI11 sees it.
struct CommandName {
    Command command;
    const char* name;
};
constexpr CommandName kCommands[] = {
    {Command::keygen, "keygen"},       {Command::encrypt, "encrypt"}, {Command::decrypt, "decrypt"},
    {Command::reencrypt, "reencrypt"}, {Command::key, "key"},
};

// Gives nullptr for a command without a row in kCommands, which Command::none is; usageHint()
// tests for that before making a string of it.
const char* nameOf(Command command)
{
    for (const CommandName& known : kCommands) {
        if (known.command == command) {
            return known.name;
        }
    }
    return nullptr;
}

// "64 KiB", "1 MiB": a limit as --help and rsapw(1) show it.
std::string sizeText(std::size_t bytes)
{
    // The largest unit that divides the size exactly is used, so nothing is rounded: 1048576 gives
    // "1 MiB", 1572864 is no whole number of MiB and gives "1536 KiB", and 1500 gives "1500
    // bytes".
    constexpr std::size_t kKiB = 1024;
    constexpr std::size_t kMiB = 1024 * kKiB;
    if (bytes % kMiB == 0) {
        return std::to_string(bytes / kMiB) + " MiB";
    }
    if (bytes % kKiB == 0) {
        return std::to_string(bytes / kKiB) + " KiB";
    }
    return std::to_string(bytes) + " bytes";
}

const std::string& passphraseLimit()
{
    // Built at the first call and kept until the program ends, so the returned reference stays
    // valid. One figure, the larger of the two limits, stands for both.
    static const std::string text =
        "a passphrase, and a line typed on the terminal, " +
        sizeText(std::max(kMaxPassphraseBytes, Terminal::kMaxLineBytes)) + " at most";
    return text;
}

const std::string& keyFileLimit()
{
    static const std::string text = "a key file " + sizeText(kMaxKeyFileBytes) + " at most";
    return text;
}

// The sizes each command reads at most, for its --help.
std::string limitsOf(Command command)
{
    // Commands that read key files share the ending added after the switch; a case puts its own
    // input's limit in front of it. The pieces added in the switch end in "; " so that the shared
    // ending can follow directly.
    std::string text = "Limits: ";
    switch (command) {
    case Command::encrypt:
        text += "the password " + sizeText(kMaxPasswordBytes) +
                " at most (its line, or all of "
                "standard input with --binary); ";
        break;
    case Command::decrypt:
        text += "the ciphertext text " + sizeText(kMaxCipherTextBytes) + " at most; ";
        break;
    case Command::reencrypt:
        text += "standard input " + sizeText(kMaxReencryptBytes) + " at most; ";
        break;
    // keygen writes a key file but reads none, so it returns here, before the key file's limit is
    // added.
    case Command::keygen:
        return "Limits: " + passphraseLimit() + ".";
    // Neither has an input limit of its own: the text goes from "Limits: " straight to the key
    // file's.
    case Command::key:
    case Command::none:
        break;
    }
    return text + keyFileLimit() + "; " + passphraseLimit() + ".";
}

// Every limit, for the program's --help.
std::string allLimits()
{
    return "Limits on what is read: encrypt's password " + sizeText(kMaxPasswordBytes) +
           " (a line, or all of standard input with --binary); decrypt's ciphertext " +
           sizeText(kMaxCipherTextBytes) + "; reencrypt's standard input " +
           sizeText(kMaxReencryptBytes) + "; " + passphraseLimit() + "; " + keyFileLimit() + ".";
}

// The key size keygen is asked for, checked; throws UsageError.
int bitsOf(const std::string& text, bool allowWeak)
{
    // Stays null when strtol() is not called, which the check after the conversion relies on.
    char* end = nullptr;
    // strtol() sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would make a good number look out of range.
    errno = 0;
    // strtol() would accept leading blanks and a sign, so the first character must be a digit: "
    // 3072", "+3072" and "-512" all become -1 and are reported as not a number.
    const long bits = text.empty() || std::isdigit(static_cast<unsigned char>(text[0])) == 0
                          ? -1
                          : std::strtol(text.c_str(), &end, 10);
    // Text left after the digits is refused here: for "3072x", end points at the x.
    if (bits < 0 || end == nullptr || *end != '\0') {
        throw UsageError("--bits: '" + text + "' is not a number");
    }
    // A number too big for a long, such as one of thirty digits, gets this far because all its
    // digits were consumed; ERANGE then reports it as outside the range, not as no number.
    if (errno == ERANGE || bits < kMinimumBits || bits > kMaximumBits) {
        throw UsageError("--bits " + text + " is outside " + std::to_string(kMinimumBits) + " to " +
                         std::to_string(kMaximumBits));
    }
    // The crypto library would quietly make a smaller key than asked.
    if (bits % 8 != 0) {
        throw UsageError("--bits must be a multiple of 8 (" + text + " is not)");
    }
    // Comes after the range check, so --allow-weak lifts this lower bound alone: a size under
    // kMinimumBits stays refused with it.
    if (bits < kMinimumStrongBits && !allowWeak) {
        throw UsageError("--bits under " + std::to_string(kMinimumStrongBits) +
                         " makes a weak key; add --allow-weak to make one anyway");
    }
    // The range check above keeps the value within what an int holds.
    return static_cast<int>(bits);
}

// The distance of two words counted in letters added, dropped or changed and in neighbours
// swapped (the optimal string alignment distance).
std::size_t editDistance(const std::string& a, const std::string& b)
{
    // d[i][j] is the distance between the first i letters of a and the first j letters of b. The
    // extra row and column stand for the empty beginnings, so empty words need no special case.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    // Reaching an empty word from i letters takes i removals, and the first row below likewise
    // takes j additions.
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            // The cheapest of dropping a letter of a, adding one of b, or changing one into the
            // other, which costs nothing when the two letters are equal.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // Two neighbours swapped count as one edit. For "kye" and "key" at i = j = 3 the last
            // two letters match crosswise, so the result is d[1][1] + 1 = 1; without this step it
            // would be 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The first argument that is not one of the program's own options: the command, when given.
const char* commandWord(int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Skipped so that "rsapw -v encrypt" still finds its command. The program's own options
        // take no value, so a word without a dash here cannot belong to one; an option with a
        // value would have to be stepped over together with that value.
        if (argument == "-v" || argument == "--verbose") {
            continue;
        }
        // Another option in front, such as --version, gives nullptr and leaves the line to CLI11.
        // An empty argument counts as a word and is then reported as an unknown command. The
        // pointer returned is argv's own, since the local copy ends with the call.
        return argument.empty() || argument[0] != '-' ? argv[i] : nullptr;
    }
    return nullptr;
}

// The one line of a misuse: the cause, its own line breaks made spaces, and the hint.
ParsedCommand misuse(const std::string& cause, Command command)
{
    // A fresh result: options that were already parsed are not carried into a misuse.
    ParsedCommand parsed;
    parsed.outcome = ParsedCommand::Outcome::misuse;
    std::string line = cause;
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    // The hint begins with its own space, so blanks left at the end, as by a final line break,
    // would show as a gap before it.
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    parsed.text = line + usageHint(command);
    parsed.command = command;
    return parsed;
}

// The option's type as --help shows it: --key FILE, not --key TEXT.
CLI::Option* named(CLI::Option* option, const char* type)
{
    // Handing the option back lets a call be wrapped around add_option() and still be followed by
    // ->required(), or be kept for its count().
    option->type_name(type);
    return option;
}

}  // namespace

std::string usageHint(Command command)
{
    // Command::none gives " (see rsapw --help)" and keygen gives " (see rsapw keygen --help)". The
    // leading space lets callers append the text directly to a message.
    const char* name = nameOf(command);
    return " (see rsapw " + (name == nullptr ? std::string() : std::string(name) + " ") + "--help)";
}

std::string closestCommand(const std::string& word)
{
    // An empty best means that no name was close enough yet, and bestDistance has no meaning until
    // then. "encrpt" gives "encrypt", one edit away, while "ecrypt" is one edit from both
    // "encrypt" and "decrypt" and gives nothing.
    std::string best;
    std::size_t bestDistance = 0;
    bool tie = false;
    for (const CommandName& known : kCommands) {
        const std::string name = known.name;
        const std::size_t distance = editDistance(word, name);
        // Close: at most two edits, and fewer than half the name's letters. Two names as close
        // as each other are no suggestion.
        if (distance > 2 || 2 * distance >= name.size()) {
            // The half rule matters for short names: "key" has three letters, so one edit passes
            // (2 < 3) but two do not (4 >= 3). Without it, many unrelated short words would
            // suggest "key".
            continue;
        }
        if (best.empty() || distance < bestDistance) {
            best = name;
            bestDistance = distance;
            // A closer name ends a tie among names farther away.
            tie = false;
        } else if (distance == bestDistance) {
            tie = true;
        }
    }
    return tie ? std::string() : best;
}

ParsedCommand parseCommandLine(int argc, const char* const* argv)
{
    // Done ahead of CLI11 so that a mistyped command gets a suggestion instead of the parser's
    // general message.
    if (const char* word = commandWord(argc, argv)) {
        const bool known =
            std::any_of(std::begin(kCommands), std::end(kCommands),
                        [word](const CommandName& c) { return c.name == std::string(word); });
        if (!known) {
            const std::string suggestion = closestCommand(word);
            return misuse("unknown command '" + std::string(word) + "'" +
                              (suggestion.empty() ? "" : "; did you mean '" + suggestion + "'?"),
                          Command::none);
        }
    }

    // The options below are bound by reference to fields of this object and to local strings, so
    // all of them must stay in place until app.parse() has returned.
    ParsedCommand parsed;
    CLI::App app("Encrypts and decrypts passwords with the rsaapi library, and makes its RSA "
                 "key files.\nPasswords are read from the terminal or standard input, never from "
                 "the command line.",
                 "rsapw");
    app.set_version_flag("--version", RSAPW_VERSION);
    // At most one command; none is reported below with the commands' names.
    app.require_subcommand(0, 1);
    // Lets an option that a command does not know go up to the program, so "rsapw encrypt -v"
    // works as "rsapw -v encrypt" does. Subcommands take this setting over when they are added, so
    // it must be set before the first of them.
    app.fallthrough();
    app.footer(allLimits());
    app.add_flag("-v,--verbose", parsed.verbose,
                 "Show the library's log records (such as the key server's error code) on "
                 "standard error");

    // --passin of the commands that read key files.
    const auto addPassin = [](CLI::App* command, std::string& source) {
        // Stores the raw text alone; it becomes a PassphraseSource after parsing, where a bad one
        // can be reported with the command's hint.
        return named(command->add_option(
                         "--passin", source,
                         "Where the passphrase of a protected key file comes from: file:PATH "
                         "(its first line) or fd:N (the first line read from descriptor N); "
                         "default: the terminal"),
                     "SOURCE");
    };

    KeygenOptions& keygen = parsed.keygen;
    // Kept as text so that bitsOf() does the checking and words the errors. The default passes
    // through the same checks.
    std::string bits = "3072";
    std::string passout;
    CLI::App* keygenCommand = app.add_subcommand(
        "keygen", "Make a new RSA key (e = 65537) and write it to a new PEM private key file "
                  "with mode 0600, and its public key to FILE.pub with mode 0644; never "
                  "replaces a file. The key's fingerprint and the two paths go to standard "
                  "error");
    keygenCommand->footer(limitsOf(Command::keygen));
    named(keygenCommand->add_option("--out", keygen.out, "The private key file to create"), "FILE")
        ->required();
    named(keygenCommand->add_option("--bits", bits,
                                    "The modulus size in bits, a multiple of 8 from 512 to 16384 "
                                    "(default 3072)"),
          "BITS");
    keygenCommand->add_flag("--allow-weak", keygen.allowWeak, "Allow --bits under 2048");
    CLI::Option* passoutOption =
        named(keygenCommand->add_option(
                  "--passout", passout,
                  "Protect the key file (PKCS #8, AES-256) with the passphrase from file:PATH (its "
                  "first line) or fd:N (the first line read from descriptor N)"),
              "SOURCE");
    // Both options choose where the new passphrase comes from, so CLI11 rejects them together and
    // the line ends as a misuse.
    keygenCommand
        ->add_flag("--encrypt", keygen.encrypt,
                   "Protect the key file (PKCS #8, AES-256) with a passphrase typed twice on "
                   "the terminal")
        ->excludes(passoutOption);

    EncryptOptions& encrypt = parsed.encrypt;
    CLI::App* encryptCommand = app.add_subcommand(
        "encrypt",
        "Encrypt a password and print its ciphertext text. From a terminal the password is "
        "asked twice without echo; otherwise it is the first line of standard input");
    encryptCommand->footer(limitsOf(Command::encrypt));
    CLI::Option* encryptKey =
        named(encryptCommand->add_option("--key", encrypt.key.path,
                                         "PEM RSA private or public key file (default: the "
                                         "process's default key from the key server)"),
              "FILE");
    std::string encryptPassin;
    CLI::Option* encryptPassinOption = addPassin(encryptCommand, encryptPassin);
    encryptCommand->add_flag("--binary", encrypt.binary,
                             "The password is all of standard input, byte for byte");
    encryptCommand->add_flag("--allow-empty", encrypt.allowEmpty,
                             "Encrypt an empty password (refused otherwise)");

    DecryptOptions& decrypt = parsed.decrypt;
    CLI::App* decryptCommand = app.add_subcommand(
        "decrypt", "Decrypt ciphertext text and write the password's exact bytes to standard "
                   "output, with no newline added");
    decryptCommand->footer(limitsOf(Command::decrypt));
    CLI::Option* decryptKey =
        named(decryptCommand->add_option("--key", decrypt.key.path,
                                         "PEM RSA private key file (default: the process's default "
                                         "key from the key server)"),
              "FILE");
    // A name without dashes makes this a positional argument.
    CLI::Option* cipherText = decryptCommand->add_option(
        "CIPHERTEXT", decrypt.cipherText,
        "The ciphertext text (default: read from standard input); whitespace around it is "
        "ignored");
    cipherText->type_name("");
    decryptCommand->add_flag("--show", decrypt.show,
                             "Write the password to a terminal, too (with a newline there)");
    std::string decryptPassin;
    CLI::Option* decryptPassinOption = addPassin(decryptCommand, decryptPassin);

    KeyOptions& key = parsed.key;
    CLI::App* keyCommand = app.add_subcommand(
        "key", "Print a key file's key as the hexadecimal texts an RsaKey takes: modulus=, "
               "publicExponent= and privateExponent= lines; or its fingerprint");
    keyCommand->footer(limitsOf(Command::key));
    CLI::Option* keyKey =
        named(keyCommand->add_option("--key", key.key.path,
                                     "PEM RSA private or public key file (with --fingerprint, "
                                     "default: the key the key server serves this process)"),
              "FILE");
    CLI::Option* publicOnly = keyCommand->add_flag("--public", key.publicOnly,
                                                   "Print only the modulus and public exponent");
    keyCommand
        ->add_flag("--fingerprint", key.fingerprint,
                   "Print the key's size and fingerprint as ssh-keygen -l shows a key "
                   "(3072 SHA256:... (RSA)); without --key, of the key server's default key, "
                   "and the route that served it")
        ->excludes(publicOnly);
    keyCommand->add_flag("--show", key.show, "Write the private exponent to a terminal, too");
    std::string keyPassin;
    CLI::Option* keyPassinOption = addPassin(keyCommand, keyPassin);

    ReencryptOptions& reencrypt = parsed.reencrypt;
    CLI::App* reencryptCommand = app.add_subcommand(
        "reencrypt",
        "Read ciphertext texts from standard input, one a line, and write each encrypted with "
        "the key of --to instead, in the same order (empty lines stay empty). All or nothing: "
        "when a line fails, nothing is written. The passwords never leave the process");
    reencryptCommand->footer(limitsOf(Command::reencrypt));
    CLI::Option* reencryptKey =
        named(reencryptCommand->add_option("--key", reencrypt.key.path,
                                           "PEM RSA private key file the texts are encrypted with "
                                           "now (default: the process's default key from the key "
                                           "server)"),
              "OLD");
    named(reencryptCommand->add_option("--to", reencrypt.to,
                                       "PEM RSA public or private key file to encrypt the texts "
                                       "with"),
          "NEW")
        ->required();
    std::string reencryptPassin;
    CLI::Option* reencryptPassinOption = addPassin(reencryptCommand, reencryptPassin);

    const std::vector<std::pair<CLI::App*, Command>> commands = {
        {keygenCommand, Command::keygen},       {encryptCommand, Command::encrypt},
        {decryptCommand, Command::decrypt},     {keyCommand, Command::key},
        {reencryptCommand, Command::reencrypt},
    };
    // The command named so far, for the hint of a misuse.
    const auto chosen = [&app, &commands]() {
        // The commands seen on the line; require_subcommand() above allows one at most. The list
        // is empty when the error came before any command, so it is tested before front() is used.
        const std::vector<CLI::App*> named = app.get_subcommands();
        for (const auto& command : commands) {
            if (!named.empty() && named.front() == command.first) {
                return command.second;
            }
        }
        return Command::none;
    };

    try {
        // The help and version exceptions derive from ParseError in CLI11, so their handlers must
        // stand before its handler, or --help would be reported as a misuse.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        parsed.outcome = ParsedCommand::Outcome::exitSuccess;
        // With a command on the line, CLI11 gives that command's help, with the footer limitsOf()
        // made for it; otherwise the program's.
        parsed.text = app.help();
        return parsed;
    } catch (const CLI::CallForVersion& version) {
        parsed.outcome = ParsedCommand::Outcome::exitSuccess;
        // The exception's text is the version string given to set_version_flag().
        parsed.text = std::string("rsapw ") + version.what() + "\n";
        return parsed;
    } catch (const CLI::ParseError& error) {
        return misuse(error.what(), chosen());
    }
    parsed.command = chosen();
    // The parser accepts a line without a command, such as "rsapw" or "rsapw -v"; it is turned
    // down here with the names to choose from.
    if (parsed.command == Command::none) {
        return misuse("a command is needed: keygen, encrypt, decrypt, reencrypt or key",
                      Command::none);
    }

    try {
        // The passphrase's source, when given.
        const auto passin = [](const CLI::Option* option, const std::string& text) {
            // The option's count decides, not its text, so an empty value after --passin goes to
            // parse() and is not taken for an option left out.
            return option->count() > 0 ? PassphraseSource::parse(text) : PassphraseSource();
        };
        switch (parsed.command) {
        case Command::keygen:
            if (keygen.out == "-") {
                throw UsageError("--out - is refused: a key is never written to standard "
                                 "output; name a new file");
            }
            // Needs the whole line parsed first: --allow-weak may stand after --bits.
            keygen.bits = bitsOf(bits, keygen.allowWeak);
            if (passoutOption->count() > 0) {
                keygen.passout = PassphraseSource::parse(passout, "--passout");
            }
            // True for either way of giving a passphrase. With --encrypt, passout keeps its
            // default value, as the parser lets no --passout stand beside it.
            keygen.protect = passoutOption->count() > 0 || keygen.encrypt;
            break;
        case Command::encrypt:
            encrypt.key.fromFile = encryptKey->count() > 0;
            encrypt.passin = passin(encryptPassinOption, encryptPassin);
            break;
        case Command::decrypt:
            decrypt.key.fromFile = decryptKey->count() > 0;
            // Records that the argument was given even when it is empty, which the text alone
            // could not tell from its absence.
            decrypt.fromArgument = cipherText->count() > 0;
            decrypt.passin = passin(decryptPassinOption, decryptPassin);
            break;
        case Command::key:
            key.key.fromFile = keyKey->count() > 0;
            // The exponents and the modulus are printed from a key file alone, so "rsapw key
            // --public" without --key stops here, while "rsapw key --fingerprint" goes on.
            if (!key.key.fromFile && !key.fingerprint) {
                throw UsageError("--key FILE is needed (only --fingerprint asks the key server "
                                 "for its key)");
            }
            key.passin = passin(keyPassinOption, keyPassin);
            break;
        case Command::reencrypt:
            reencrypt.key.fromFile = reencryptKey->count() > 0;
            reencrypt.passin = passin(reencryptPassinOption, reencryptPassin);
            break;
        // Not reached, as a line without a command has returned above; the case keeps the switch
        // complete over Command.
        case Command::none:
            break;
        }
    } catch (const UsageError& error) {
        // parsed.command is known by now, so the hint points to that command's own help.
        return misuse(error.what(), parsed.command);
    }
    // Set last, after the checks have passed, so a caller that sees run has options that were
    // checked in full.
    parsed.outcome = ParsedCommand::Outcome::run;
    return parsed;
}

}  // namespace rsapw
