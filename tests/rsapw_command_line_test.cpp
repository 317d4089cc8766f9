// rsapw's command line: the parsed command for argument lists (in this process, no program
// run per case), and the program's help and misuse as an operator sees them.
#include <gtest/gtest.h>

#include "command_line.h"
#include "commands.h"
#include "passphrase_source.h"
#include "pem_key.h"
#include "support/rsapw_fixture.h"
#include "terminal.h"

namespace {

using namespace rsapw_test;
using rsapw::Command;
using rsapw::ParsedCommand;

// What parseCommandLine makes of `arguments` (after the program's name).
ParsedCommand parse(const std::vector<std::string>& arguments)
{
    // The pointers refer to the caller's strings, often temporaries that end with the calling
    // statement, so a ParsedCommand must keep copies of what it needs. Unlike main's argv, this
    // array has no null pointer at its end; the count alone bounds it.
    std::vector<const char*> argv{"rsapw"};
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    return rsapw::parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

std::string joined(const std::vector<std::string>& arguments)
{
    // Used as the trace label that tells which argument list failed. An empty list gives an empty
    // label.
    std::string text;
    for (const std::string& argument : arguments) {
        text += argument + " ";
    }
    return text;
}

// Each misuse is one line naming its cause, and the hint of the command it concerns.
TEST(CommandLine, MisuseGivesItsLineWithoutARun)
{
    // The line is compared whole, so any change to a message's wording or to the hint it ends with
    // has to be made here too.
    struct Case {
        std::vector<std::string> arguments;
        std::string line;
    };
    const std::string keygenHint = " (see rsapw keygen --help)";
    // The rows cover a missing or unknown command, then options that parse but are refused for
    // their value. 2049 is above the weak-key limit, so it reaches the check for multiples of 8,
    // while 1024 is refused for its strength. The row starting with -v shows that the command is
    // found after a global option and that its misspelling is reported ahead of its options.
    const std::vector<Case> cases = {
        {{}, "a command is needed: keygen, encrypt, decrypt, reencrypt or key (see rsapw --help)"},
        {{"encrpyt"}, "unknown command 'encrpyt'; did you mean 'encrypt'? (see rsapw --help)"},
        {{"-v", "decrpyt", "--key", "k.pem"},
         "unknown command 'decrpyt'; did you mean 'decrypt'? (see rsapw --help)"},
        {{"kye"}, "unknown command 'kye'; did you mean 'key'? (see rsapw --help)"},
        {{"reencrypts"},
         "unknown command 'reencrypts'; did you mean 'reencrypt'? (see rsapw --help)"},
        {{"frobnicate"}, "unknown command 'frobnicate' (see rsapw --help)"},
        {{"x"}, "unknown command 'x' (see rsapw --help)"},
        {{"keygen", "--out", "k.pem", "--bits", "1024"},
         "--bits under 2048 makes a weak key; add --allow-weak to make one anyway" + keygenHint},
        {{"keygen", "--out", "k.pem", "--bits", "2049"},
         "--bits must be a multiple of 8 (2049 is not)" + keygenHint},
        {{"keygen", "--out", "-"},
         "--out - is refused: a key is never written to standard output; name a new file" +
             keygenHint},
        {{"keygen", "--out", "k.pem", "--passout", "pass:x"},
         "--passout pass: would show the passphrase to every user of this machine; use "
         "file:PATH or fd:N" +
             keygenHint},
        {{"keygen", "--out", "k.pem", "--passout", "stdin"},
         "--passout takes file:PATH or fd:N" + keygenHint},
        {{"key"},
         "--key FILE is needed (only --fingerprint asks the key server for its key) (see rsapw "
         "key --help)"},
        {{"key", "--public"},
         "--key FILE is needed (only --fingerprint asks the key server for its key) (see rsapw "
         "key --help)"},
        {{"decrypt", "--passin", "env:X"},
         "--passin env: would leave the passphrase in the environment; use file:PATH or fd:N "
         "(see rsapw decrypt --help)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.arguments));
        const ParsedCommand parsed = parse(c.arguments);
        EXPECT_EQ(parsed.outcome, ParsedCommand::Outcome::misuse);
        // The text has no newline at its end; in the runs of the program further down, the line
        // expected on the error output does.
        EXPECT_EQ(parsed.text, c.line);
    }
    // The parser's own refusals are one line too, with the command's hint.
    const std::vector<std::vector<std::string>> refused = {
        {"keygen"},
        {"keygen", "--out", "k.pem", "--encrypt", "--passout", "file:p"},
        {"encrypt", "the-password"},
        {"encrypt", "--password", "x"},
        {"decrypt", "00", "11"},
        {"key", "--key", "k.pem", "--public", "--fingerprint"},
        {"reencrypt", "--key", "k.pem"},
    };
    // These rows pin no exact wording, just the shape: one line that ends with the command's hint.
    // The hint is built from the first argument, so a row added here must start with the command
    // itself, not with an option such as -v.
    for (const auto& arguments : refused) {
        SCOPED_TRACE(joined(arguments));
        const ParsedCommand parsed = parse(arguments);
        EXPECT_EQ(parsed.outcome, ParsedCommand::Outcome::misuse);
        EXPECT_EQ(parsed.text.find('\n'), std::string::npos) << parsed.text;
        const std::string hint = " (see rsapw " + arguments.front() + " --help)";
        // This has to stop the test when the text is too short: the subtraction below is unsigned
        // and would wrap to a huge position, for which substr throws.
        ASSERT_GE(parsed.text.size(), hint.size());
        EXPECT_EQ(parsed.text.substr(parsed.text.size() - hint.size()), hint);
    }
}

TEST(CommandLine, ParsesEachCommandWithItsOptions)
{
    // The same 1024 bits are refused in the misuse cases above; --allow-weak is what lets them
    // through here.
    ParsedCommand keygen = parse(
        {"-v", "keygen", "--out", "k.pem", "--bits", "1024", "--allow-weak", "--passout", "fd:3"});
    ASSERT_EQ(keygen.outcome, ParsedCommand::Outcome::run) << keygen.text;
    EXPECT_EQ(keygen.command, Command::keygen);
    EXPECT_TRUE(keygen.verbose);
    EXPECT_EQ(keygen.keygen.out, "k.pem");
    EXPECT_EQ(keygen.keygen.bits, 1024);
    // Naming a passphrase source is enough to have the key protected, without --encrypt. The
    // encrypt flag stays false, so it records the option as given, while protect is the one that
    // tells whether a passphrase is wanted.
    EXPECT_TRUE(keygen.keygen.protect);
    EXPECT_FALSE(keygen.keygen.encrypt);
    EXPECT_FALSE(keygen.keygen.passout.fromTerminal());

    const ParsedCommand plain = parse({"keygen", "--out", "k.pem"});
    ASSERT_EQ(plain.outcome, ParsedCommand::Outcome::run) << plain.text;
    EXPECT_FALSE(plain.verbose);
    // Without --bits the size is 3072, above the 2048 under which --allow-weak is needed. With
    // neither --passout nor --encrypt the key is written unprotected.
    EXPECT_EQ(plain.keygen.bits, 3072);
    EXPECT_FALSE(plain.keygen.protect);
    const ParsedCommand typed = parse({"keygen", "--out", "k.pem", "--encrypt"});
    ASSERT_EQ(typed.outcome, ParsedCommand::Outcome::run) << typed.text;
    // --encrypt alone also asks for protection. Giving it together with --passout is a misuse, as
    // the refused lists above show.
    EXPECT_TRUE(typed.keygen.protect);
    EXPECT_TRUE(typed.keygen.encrypt);

    const ParsedCommand encrypt = parse({"encrypt", "--key", "k.pem", "--binary", "--allow-empty"});
    ASSERT_EQ(encrypt.outcome, ParsedCommand::Outcome::run) << encrypt.text;
    EXPECT_EQ(encrypt.command, Command::encrypt);
    EXPECT_TRUE(encrypt.encrypt.key.fromFile);
    EXPECT_EQ(encrypt.encrypt.key.path, "k.pem");
    EXPECT_TRUE(encrypt.encrypt.binary);
    EXPECT_TRUE(encrypt.encrypt.allowEmpty);
    // No --passin was given, and the default source is the terminal. The decrypt case below names
    // a file and must therefore report false.
    EXPECT_TRUE(encrypt.encrypt.passin.fromTerminal());

    const ParsedCommand decrypt = parse({"decrypt", "00ff", "--show", "--passin", "file:p"});
    ASSERT_EQ(decrypt.outcome, ParsedCommand::Outcome::run) << decrypt.text;
    EXPECT_EQ(decrypt.command, Command::decrypt);
    // Leaving out --key is no error for decrypt: fromFile is false and the path is not used. The
    // bare argument is taken as the ciphertext, which fromArgument records.
    EXPECT_FALSE(decrypt.decrypt.key.fromFile);
    EXPECT_TRUE(decrypt.decrypt.fromArgument);
    EXPECT_EQ(decrypt.decrypt.cipherText, "00ff");
    EXPECT_TRUE(decrypt.decrypt.show);
    EXPECT_FALSE(decrypt.decrypt.passin.fromTerminal());

    const ParsedCommand served = parse({"key", "--fingerprint"});
    ASSERT_EQ(served.outcome, ParsedCommand::Outcome::run) << served.text;
    EXPECT_EQ(served.command, Command::key);
    // key accepts a missing --key just together with --fingerprint; alone or with --public it is a
    // misuse, as the cases above expect.
    EXPECT_FALSE(served.key.key.fromFile);
    EXPECT_TRUE(served.key.fingerprint);
    const ParsedCommand file = parse({"key", "--key", "k.pem", "--public"});
    ASSERT_EQ(file.outcome, ParsedCommand::Outcome::run) << file.text;
    EXPECT_TRUE(file.key.key.fromFile);
    EXPECT_TRUE(file.key.publicOnly);

    const ParsedCommand reencrypt = parse({"reencrypt", "--to", "new.pem"});
    ASSERT_EQ(reencrypt.outcome, ParsedCommand::Outcome::run) << reencrypt.text;
    EXPECT_EQ(reencrypt.command, Command::reencrypt);
    // Here --to is the required option and --key the optional one: the same command with --key and
    // no --to is among the refused lists above.
    EXPECT_FALSE(reencrypt.reencrypt.key.fromFile);
    EXPECT_EQ(reencrypt.reencrypt.to, "new.pem");

    // Help and version are a successful end with text to show, neither a misuse nor a command to
    // run. The first element spells out its type so that the compiler can deduce the list's
    // element type.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"}, {"--version"}, {"key", "--help"}}) {
        SCOPED_TRACE(joined(arguments));
        const ParsedCommand parsed = parse(arguments);
        EXPECT_EQ(parsed.outcome, ParsedCommand::Outcome::exitSuccess);
        EXPECT_NE(parsed.text.find("rsapw"), std::string::npos);
    }
}

TEST(CommandLine, AMistypedCommandIsNamedOnlyWhenOneIsClose)
{
    // Each word that gets a suggestion is one edit from its command: a letter missing ("dcrypt"),
    // one too many ("keys") or two neighbours swapped ("encrpyt"). "crypt" and "k" are two letters
    // short of the nearest command and get the empty string, as does an empty word. Counting a
    // swap as two edits would put "encrpyt" as far off as "crypt".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"encrpyt", "encrypt"},
        {"encryp", "encrypt"},
        {"ecnrypt", "encrypt"},
        {"dcrypt", "decrypt"},
        {"keygne", "keygen"},
        {"keys", "key"},
        {"reencrpyt", "reencrypt"},
        {"kyegen", "keygen"},
        {"frobnicate", ""},
        {"k", ""},
        {"help", ""},
        {"crypt", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(rsapw::closestCommand(c.first), c.second);
    }
}

// "1 MiB", "64 KiB", as --help names the limits, from the constants the code reads with.
std::string sizeText(std::size_t bytes)
{
    // Whole multiples of 1 MiB are shown in MiB and the rest in KiB: 65536 leaves a remainder, so
    // it becomes 65536 / 1024 = "64 KiB". The division drops a part of a KiB, so a limit that is
    // not a multiple of 1024 would be shown too small.
    return bytes % (1024 * 1024) == 0 ? std::to_string(bytes / (1024 * 1024)) + " MiB"
                                      : std::to_string(bytes / 1024) + " KiB";
}

TEST(CommandLine, HelpNamesTheTypesOfOptionsAndEveryLimit)
{
    const std::string help = parse({"--help"}).text;
    // The expected phrase is built from the constant, so a help text with a number typed in by
    // hand fails as soon as the limit changes.
    EXPECT_NE(help.find("encrypt's password " + sizeText(rsapw::kMaxPasswordBytes) +
                        " (a line, or all of standard input with --binary)"),
              std::string::npos)
        << help;
    EXPECT_NE(help.find("decrypt's ciphertext " + sizeText(rsapw::kMaxCipherTextBytes)),
              std::string::npos);
    EXPECT_NE(help.find("reencrypt's standard input " + sizeText(rsapw::kMaxReencryptBytes)),
              std::string::npos);
    EXPECT_NE(help.find("a key file " + sizeText(rsapw::kMaxKeyFileBytes)), std::string::npos);
    // The help names both limits in one phrase with one number, which is true just as long as the
    // two constants are equal.
    ASSERT_EQ(rsapw::kMaxPassphraseBytes, rsapw::Terminal::kMaxLineBytes);
    EXPECT_NE(help.find("a passphrase, and a line typed on the terminal, " +
                        sizeText(rsapw::kMaxPassphraseBytes)),
              std::string::npos);
    // The searches above follow the constants wherever they go, so these literals are what fixes
    // the limits themselves. Changing a limit on purpose means changing it here too.
    EXPECT_EQ(sizeText(rsapw::kMaxPasswordBytes), "1 MiB");
    EXPECT_EQ(sizeText(rsapw::kMaxCipherTextBytes), "4 MiB");
    EXPECT_EQ(sizeText(rsapw::kMaxReencryptBytes), "64 MiB");
    EXPECT_EQ(sizeText(rsapw::kMaxPassphraseBytes), "64 KiB");
    EXPECT_EQ(sizeText(rsapw::kMaxKeyFileBytes), "1 MiB");

    struct Case {
        const char* command;
        std::vector<std::string> shown;
    };
    // Each command's own help must repeat the limit that concerns it and name what its options
    // take, as in FILE or SOURCE.
    const std::vector<Case> cases = {
        {"keygen", {"--out FILE", "--bits BITS", "--passout SOURCE", "--encrypt", "64 KiB"}},
        {"encrypt", {"--key FILE", "--passin SOURCE", "1 MiB"}},
        {"decrypt", {"--key FILE", "4 MiB"}},
        {"key", {"--key FILE", "1 MiB"}},
        {"reencrypt", {"--key OLD", "--to NEW", "64 MiB"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string text = parse({c.command, "--help"}).text;
        for (const std::string& shown : c.shown) {
            EXPECT_NE(text.find(shown), std::string::npos) << shown << " in " << text;
        }
        // A bare TEXT after an option would tell the operator nothing about the value. The leading
        // space keeps the search to a separate word, so a longer name that ends in TEXT does not
        // match.
        EXPECT_EQ(text.find(" TEXT"), std::string::npos) << text;
    }
}

// --- the command line ---------------------------------------------------------------------

TEST_F(Rsapw, HelpOnTheProgramAndEachCommand)
{
    // From here on the tests run the program itself through the fixture. Help that was asked for
    // goes to standard output with a successful exit, and the error output stays empty.
    const std::vector<std::vector<std::string>> cases = {{"--help"},
                                                         {"-h"},
                                                         {"keygen", "--help"},
                                                         {"encrypt", "--help"},
                                                         {"decrypt", "--help"},
                                                         {"key", "--help"},
                                                         {"reencrypt", "--help"}};
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments.front() + " " + arguments.back());
        const Result result = run(arguments);
        EXPECT_TRUE(succeeded(result));
        EXPECT_NE(result.out.find("Usage: rsapw"), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
    }
    const Result program = run({"--help"});
    for (const char* name : {"keygen", "encrypt", "decrypt", "reencrypt", "key"}) {
        EXPECT_NE(program.out.find(name), std::string::npos) << name;
    }
    EXPECT_NE(run({"keygen", "--help"}).out.find("--allow-weak"), std::string::npos);
    EXPECT_NE(run({"decrypt", "--help"}).out.find("--show"), std::string::npos);
    EXPECT_NE(run({"encrypt", "--help"}).out.find("--binary"), std::string::npos);
    EXPECT_NE(run({"encrypt", "--help"}).out.find("--allow-empty"), std::string::npos);
    EXPECT_NE(run({"key", "--help"}).out.find("--public"), std::string::npos);
    EXPECT_NE(run({"key", "--help"}).out.find("--fingerprint"), std::string::npos);
    EXPECT_NE(run({"reencrypt", "--help"}).out.find("--to"), std::string::npos);
    // keygen is left out because it takes its passphrase through --passout: it writes a key and
    // reads none.
    for (const char* command : {"encrypt", "decrypt", "key", "reencrypt"}) {
        EXPECT_NE(run({command, "--help"}).out.find("--passin"), std::string::npos) << command;
    }
}

TEST_F(Rsapw, UsageErrorsExitTwoWithOneLine)
{
    // Status 2 stands for misuse, whether a value is wrong, an option unknown or an argument one
    // too many. The 256-bit row shows that --allow-weak lowers the limit but does not remove it.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"keygen"},
        {"keygen", "--out", path("weak.pem"), "--bits", "1024"},
        {"keygen", "--out", path("odd.pem"), "--bits", "many"},
        {"keygen", "--out", path("tiny.pem"), "--bits", "256", "--allow-weak"},
        {"encrypt", "--key", key, "the-password"},
        {"encrypt", "--password", "the-password"},
        {"encrypt", "--key"},
        {"decrypt", "--key", key, "00", "11"},
        {"key"},
        {"key", "--key", key, "--bogus"},
    };
    for (const auto& arguments : cases) {
        std::string joined;
        for (const std::string& argument : arguments) {
            joined += argument + " ";
        }
        SCOPED_TRACE(joined);
        // A password is supplied on standard input so that a command which wrongly went ahead
        // would find something to work with, and the test would see it succeed instead of failing
        // for want of input.
        EXPECT_TRUE(failedWithOneLine(run(arguments, "the-password\n"), 2));
    }
    // A refused size must be noticed before the output file is created, so that no empty or
    // partial key file is left behind.
    EXPECT_FALSE(exists(path("weak.pem")));
    EXPECT_FALSE(exists(path("tiny.pem")));
}

TEST_F(Rsapw, AMistypedCommandExitsTwoWithItsSuggestion)
{
    // The suggestion is advice only: the program does not go on as encrypt, even with a key and a
    // password at hand. The line has to match to its final newline.
    EXPECT_TRUE(failedWithLine(run({"encrpyt", "--key", key}, "pw\n"), 2,
                               "unknown command 'encrpyt'; did you mean 'encrypt'? (see rsapw "
                               "--help)\n"));
    // With no command close enough the question is left out, and the line goes straight from the
    // unknown word to the hint.
    EXPECT_TRUE(failedWithLine(run({"frobnicate"}), 2,
                               "unknown command 'frobnicate' (see rsapw --help)\n"));
}

}  // namespace
