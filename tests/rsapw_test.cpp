// rsapw as an operator runs it: the built program in a process of its own, its standard streams,
// its exit statuses, and a pseudo-terminal where it reads from the terminal. Ciphertext is
// checked against the library and against the openssl command-line tool; without a key file,
// the default key comes from a real rsakeyd in a process of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "asn_phy_cmd.h"
#include "rsaapi.h"
#include "support/child_process.h"
#include "support/keyd_process.h"
#include "support/ssh_fingerprint.h"
#include "support/test_keys.h"

namespace {

using rsaapi_test::ChildOptions;
using rsaapi_test::ChildProcess;
using rsaapi_test::PemKeyForm;
using rsaapi_test::sshKeygenFingerprint;
using Result = rsaapi_test::ChildProcess::Result;
using std::chrono::seconds;

// Failure lines are exactly the cause, with no program name before it.
const std::string kDecryptionFailed = "decryption failed: wrong key or damaged ciphertext\n";
const std::string kPassphrase = "open sesame";

std::string readFile(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

unsigned modeOf(const std::string& file)
{
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) {
        return 0;
    }
    return static_cast<unsigned>(status.st_mode & 07777);
}

bool exists(const std::string& file)
{
    struct stat status {};
    return ::lstat(file.c_str(), &status) == 0;
}

std::size_t lineCount(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

bool isLowerHex(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0 || (c >= 'a' && c <= 'f');
    });
}

std::string upperCase(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// What a command must show for a failure: its status, nothing on standard output and exactly
// one line on standard error, the cause itself (no "rsapw: " before it).
::testing::AssertionResult failedWithOneLine(const Result& result, int status)
{
    if (!result.finished || !result.exited || result.status != status) {
        return ::testing::AssertionFailure()
               << "exit status " << result.status << " (signal " << result.signal
               << "), wanted " << status << "; stderr: " << result.err;
    }
    if (!result.out.empty()) {
        return ::testing::AssertionFailure() << "standard output is not empty: " << result.out;
    }
    if (lineCount(result.err) != 1 || result.err.back() != '\n') {
        return ::testing::AssertionFailure() << "standard error is not one line: " << result.err;
    }
    if (result.err.compare(0, 6, "rsapw:") == 0) {
        return ::testing::AssertionFailure() << "the line has a program prefix: " << result.err;
    }
    return ::testing::AssertionSuccess();
}

// A failure whose one line on standard error is exactly `line` (with its line ending).
::testing::AssertionResult failedWithLine(const Result& result, int status,
                                          const std::string& line)
{
    const ::testing::AssertionResult oneLine = failedWithOneLine(result, status);
    if (!oneLine) {
        return oneLine;
    }
    if (result.err != line) {
        return ::testing::AssertionFailure() << "standard error is " << result.err
                                             << ", wanted " << line;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult succeeded(const Result& result)
{
    if (!result.finished || !result.exited || result.status != 0) {
        return ::testing::AssertionFailure()
               << "exit status " << result.status << " (signal " << result.signal
               << "); stderr: " << result.err;
    }
    return ::testing::AssertionSuccess();
}

class Rsapw : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/rsapw-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        key = copyKey("key_2048.pem", 0600);
        routes = path("no-routes");
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    // A fixture key copied into the scratch folder with `mode`.
    std::string copyKey(const std::string& name, unsigned mode) const
    {
        const std::string copy = path(name);
        writeFile(copy, readFile(rsaapi_test::dataPath(name)));
        ::chmod(copy.c_str(), mode);
        return copy;
    }

    // The options of every run: the default key's routes are `routes`, a file that does not
    // exist unless a test makes it, so no key server of this machine is ever asked.
    ChildOptions options() const
    {
        ChildOptions result;
        result.environment = {{"RSAAPI_ROUTES", routes}};
        return result;
    }

    std::vector<std::string> command(const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> argv{RSAPW_PROGRAM};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }

    Result run(const std::vector<std::string>& arguments, const std::string& input = "") const
    {
        return rsaapi_test::runProgram(command(arguments), input, options());
    }
    Result run(const std::vector<std::string>& arguments, const std::string& input,
               ChildOptions childOptions) const
    {
        return rsaapi_test::runProgram(command(arguments), input, childOptions);
    }

    static Result openssl(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv{OPENSSL_EXECUTABLE};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return rsaapi_test::runProgram(argv, "");
    }

    // Runs `shellLine` with `sh -c`, "$RSAPW" naming rsapw, with this test's environment.
    Result runShell(const std::string& shellLine, const std::string& input = "") const
    {
        ChildOptions childOptions = options();
        childOptions.environment.emplace_back("RSAPW", RSAPW_PROGRAM);
        return rsaapi_test::runProgram({"/bin/sh", "-c", shellLine}, input, childOptions);
    }

    // Decrypts each block of the raw ciphertext in `text` (hexadecimal, one line) with the
    // openssl tool and the key in `keyFile`, and joins what they hold.
    std::string opensslDecrypt(std::string text, const std::string& keyFile,
                               std::size_t blockBytes) const
    {
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        EXPECT_TRUE(isLowerHex(text)) << text;
        const std::string raw = rsaapi_test::fromHexText(text);
        EXPECT_EQ(raw.size() % blockBytes, 0u);
        std::string decrypted;
        for (std::size_t i = 0; i < raw.size() / blockBytes; ++i) {
            const std::string block = path("block" + std::to_string(i));
            writeFile(block, raw.substr(i * blockBytes, blockBytes));
            const Result result = openssl({"pkeyutl", "-decrypt", "-inkey", keyFile, "-pkeyopt",
                                           "rsa_padding_mode:pkcs1", "-in", block});
            EXPECT_TRUE(succeeded(result)) << "block " << i;
            decrypted += result.out;
        }
        return decrypted;
    }

    // The ciphertext line of `rsapw encrypt --key FILE` for `password` on standard input.
    std::string encryptWith(const std::string& keyFile, const std::string& password,
                            bool binary = true) const
    {
        std::vector<std::string> arguments{"encrypt", "--key", keyFile};
        if (binary) {
            arguments.push_back("--binary");
        }
        const Result result = run(arguments, password);
        EXPECT_TRUE(succeeded(result));
        EXPECT_EQ(result.err, "");
        return result.out;
    }

    // The PEM key in `keyFile` as `rsapw key` prints it.
    static std::string keyLines(const RsaKey& key)
    {
        return "modulus=" + key.modulus + "\npublicExponent=" + key.publicExponent +
               "\nprivateExponent=" + key.privateExponent + "\n";
    }

    std::string key;
    std::string routes;
    const RsaKey keyTexts = rsaapi_test::loadKey("key_2048.pem");
    static constexpr std::size_t kBlock = 256;  // k of the 2048-bit key

private:
    std::string m_dir;
};

// --- the command line ---------------------------------------------------------------------

TEST_F(Rsapw, HelpOnTheProgramAndEachCommand)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--help"},        {"-h"},           {"keygen", "--help"}, {"encrypt", "--help"},
        {"decrypt", "--help"}, {"key", "--help"}, {"reencrypt", "--help"}};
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
    for (const char* command : {"encrypt", "decrypt", "key", "reencrypt"}) {
        EXPECT_NE(run({command, "--help"}).out.find("--passin"), std::string::npos) << command;
    }
}

TEST_F(Rsapw, UsageErrorsExitTwoWithOneLine)
{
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
        EXPECT_TRUE(failedWithOneLine(run(arguments, "the-password\n"), 2));
    }
    EXPECT_FALSE(exists(path("weak.pem")));
    EXPECT_FALSE(exists(path("tiny.pem")));
}

// --- keygen -------------------------------------------------------------------------------

TEST_F(Rsapw, KeygenWritesAKeyThatOpensslAccepts)
{
    struct Case {
        std::vector<std::string> arguments;
        const char* bits;
    };
    const std::vector<Case> cases = {
        {{}, "3072"},
        {{"--bits", "2048"}, "2048"},
        {{"--bits", "1024", "--allow-weak"}, "1024"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        const std::string file = path(std::string("key-") + c.bits + ".pem");
        std::vector<std::string> arguments{"keygen", "--out", file};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        // With no umask at all the file must still be the owner's alone.
        ChildOptions childOptions = options();
        childOptions.umask = 0;
        const Result result = run(arguments, "", childOptions);
        ASSERT_TRUE(succeeded(result));
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, std::string(c.bits) + " " + sshKeygenFingerprint(file) +
                                  " (RSA)\nprivate key: '" + file +
                                  "' (mode 0600)\npublic key: '" + file + ".pub' (mode 0644)\n");
        EXPECT_EQ(modeOf(file), 0600u);
        EXPECT_EQ(modeOf(file + ".pub"), 0644u);

        const Result check = openssl({"rsa", "-in", file, "-check", "-noout"});
        EXPECT_TRUE(succeeded(check));
        EXPECT_NE(check.out.find("RSA key ok"), std::string::npos) << check.out << check.err;
        const Result text = openssl({"rsa", "-in", file, "-text", "-noout"});
        EXPECT_NE(text.out.find(std::string("Private-Key: (") + c.bits + " bit"),
                  std::string::npos);
        EXPECT_NE(text.out.find("publicExponent: 65537 (0x10001)"), std::string::npos);
    }
}

TEST_F(Rsapw, KeygenKeyEncryptsAndDecrypts)
{
    const std::string file = path("made.pem");
    ASSERT_TRUE(succeeded(run({"keygen", "--bits", "2048", "--out", file})));
    const std::string password = rsaapi_test::patternBytes(300);
    const Result back = run({"decrypt", "--key", file}, encryptWith(file, password));
    ASSERT_TRUE(succeeded(back));
    EXPECT_EQ(back.out, password);
    EXPECT_EQ(back.err, "");
}

TEST_F(Rsapw, KeygenNeverReplacesAFile)
{
    const std::string file = path("taken.pem");
    writeFile(file, "keep me");
    EXPECT_TRUE(failedWithLine(run({"keygen", "--bits", "2048", "--out", file}), 1,
                               "'" + file + "' already exists; keygen never replaces a file\n"));
    EXPECT_EQ(readFile(file), "keep me");

    // A link, even one to nothing, is not followed to make a file elsewhere.
    const std::string link = path("link.pem");
    const std::string target = path("target.pem");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_TRUE(failedWithOneLine(run({"keygen", "--bits", "2048", "--out", link}), 1));
    EXPECT_FALSE(exists(target));

    const Result noFolder = run({"keygen", "--bits", "2048", "--out", path("none/key.pem")});
    EXPECT_TRUE(failedWithOneLine(noFolder, 1));
    EXPECT_NE(noFolder.err.find("cannot create"), std::string::npos) << noFolder.err;
}

// --- encrypt ------------------------------------------------------------------------------

TEST_F(Rsapw, EncryptedTextDecryptsBlockByBlockWithOpenssl)
{
    // Three blocks of 245 password bytes, zero bytes among them.
    const std::string password = rsaapi_test::patternBytes(600);
    std::string line = encryptWith(key, password);
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    ASSERT_TRUE(isLowerHex(line)) << line;
    const std::string raw = rsaapi_test::fromHexText(line);
    ASSERT_EQ(raw.size(), 3 * kBlock);

    std::string decrypted;
    for (std::size_t i = 0; i < raw.size() / kBlock; ++i) {
        const std::string block = path("block" + std::to_string(i));
        writeFile(block, raw.substr(i * kBlock, kBlock));
        const Result result = openssl({"pkeyutl", "-decrypt", "-inkey", key, "-pkeyopt",
                                       "rsa_padding_mode:pkcs1", "-in", block});
        ASSERT_TRUE(succeeded(result)) << "block " << i;
        decrypted += result.out;
    }
    EXPECT_EQ(decrypted, password);
}

TEST_F(Rsapw, EncryptTakesTheFirstLineOfStandardInput)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"s3cret\n", "s3cret"},
        {"s3cret", "s3cret"},
        {"s3cret\r\n", "s3cret"},
        {"first\nsecond\n", "first"},
        {" spaces\tkept \n", " spaces\tkept "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const Result back = run({"decrypt", "--key", key}, encryptWith(key, c.first, false));
        ASSERT_TRUE(succeeded(back));
        EXPECT_EQ(back.out, c.second);
    }
}

TEST_F(Rsapw, EncryptBinaryTakesAllOfStandardInputByteForByte)
{
    for (const std::string& password :
         {rsaapi_test::patternBytes(245), rsaapi_test::patternBytes(700) + "\r\n\n",
          std::string("\0\0\n\0", 4)}) {
        SCOPED_TRACE(password.size());
        const Result back = run({"decrypt", "--key", key}, encryptWith(key, password));
        ASSERT_TRUE(succeeded(back));
        EXPECT_EQ(back.out, password);
    }
}

TEST_F(Rsapw, EncryptFailures)
{
    const Result empty = run({"encrypt", "--key", key}, "");
    EXPECT_TRUE(failedWithLine(empty, 1, "no password on standard input\n"));

    const Result tooLarge =
        run({"encrypt", "--key", key, "--binary"}, std::string(1024 * 1024 + 1, 'x'));
    EXPECT_TRUE(failedWithOneLine(tooLarge, 1));

    ChildOptions full = options();
    full.stdoutPath = "/dev/full";
    const Result unwritten = run({"encrypt", "--key", key}, "pw\n", full);
    EXPECT_TRUE(failedWithOneLine(unwritten, 1));
    EXPECT_NE(unwritten.err.find("standard output"), std::string::npos) << unwritten.err;
}

// An empty password is most often a variable that was never set: refused unless asked for.
// A line of only "\r" before its newline (or before the end) is empty too, since the line's
// ending "\r\n" is removed whole.
TEST_F(Rsapw, EmptyPasswordIsRefusedUnlessAllowed)
{
    const std::string kEmpty =
        "the password is empty (use --allow-empty to encrypt an empty password)\n";
    const std::string kNoPassword = "no password on standard input\n";
    struct Case {
        const char* name;
        std::string input;
        bool binary;
        std::string refusal;  // the line without --allow-empty
        bool allowed;         // with --allow-empty, the empty password is encrypted
    };
    const std::vector<Case> cases = {
        {"nothing", "", false, kNoPassword, false},
        {"a newline", "\n", false, kEmpty, true},
        {"CR LF", "\r\n", false, kEmpty, true},
        {"a CR and the end", "\r", false, kEmpty, true},
        {"an empty first line", "\nsecond\n", false, kEmpty, true},
        {"binary: nothing", "", true, kEmpty, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{"encrypt", "--key", key};
        if (c.binary) {
            arguments.push_back("--binary");
        }
        EXPECT_TRUE(failedWithLine(run(arguments, c.input), 1, c.refusal));

        arguments.push_back("--allow-empty");
        const Result allowed = run(arguments, c.input);
        if (!c.allowed) {
            EXPECT_TRUE(failedWithLine(allowed, 1, c.refusal));
            continue;
        }
        ASSERT_TRUE(succeeded(allowed));
        EXPECT_EQ(allowed.err, "");
        const Result back = run({"decrypt", "--key", key}, allowed.out);
        ASSERT_TRUE(succeeded(back));
        EXPECT_EQ(back.out, "");
    }
}

// --- decrypt ------------------------------------------------------------------------------

TEST_F(Rsapw, DecryptsCiphertextTheLibraryMade)
{
    const std::string password = rsaapi_test::patternBytes(400, 7);
    AutoPassword text;
    ASSERT_EQ(TRsaAlgorithm::encrypt(AutoPassword(password), text, &keyTexts), 0);
    const std::string cipherText = rsaapi_test::bytesOf(text);

    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"decrypt", "--key", key}, cipherText},
        {{"decrypt", "--key", key}, "\n \t" + cipherText + " \r\n\n"},
        {{"decrypt", "--key", key}, upperCase(cipherText)},
        {{"decrypt", "--key", key, cipherText}, ""},
        {{"decrypt", "--key", key, " " + cipherText + "\n"}, "ignored"},
    };
    for (const auto& c : cases) {
        const Result result = run(c.first, c.second);
        ASSERT_TRUE(succeeded(result));
        EXPECT_EQ(result.out, password);
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(Rsapw, WrongKeyOrDamagedCiphertextFailsWithItsMessage)
{
    const std::string cipherText = encryptWith(key, rsaapi_test::patternBytes(300));
    const std::string text = cipherText.substr(0, cipherText.size() - 1);
    ASSERT_EQ(text.size(), 4 * kBlock);

    const std::string otherKey = path("other.pem");
    ASSERT_TRUE(succeeded(openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt",
                                   "rsa_keygen_bits:2048", "-out", otherKey})));
    ::chmod(otherKey.c_str(), 0600);
    const Result wrongKey = run({"decrypt", "--key", otherKey}, text);
    EXPECT_TRUE(failedWithLine(wrongKey, 1, kDecryptionFailed));

    std::string flipped = text;
    flipped[kBlock * 2 + 11] = flipped[kBlock * 2 + 11] == '0' ? '1' : '0';
    std::string spaced = text;
    spaced[kBlock] = ' ';
    const std::vector<std::string> damaged = {
        flipped,
        text.substr(0, text.size() - 2),
        text.substr(0, kBlock),
        text + "0",
        "g" + text.substr(1),
        spaced,
        "zz",
    };
    for (const std::string& input : damaged) {
        SCOPED_TRACE(input.size());
        const Result result = run({"decrypt", "--key", key}, input);
        EXPECT_TRUE(failedWithLine(result, 1, kDecryptionFailed));
    }

    const Result none = run({"decrypt", "--key", key}, " \n\t");
    EXPECT_TRUE(failedWithLine(none, 1,
                               "no ciphertext: give it as the argument or on standard input\n"));
}

// --- the default key (no --key) -----------------------------------------------------------

TEST_F(Rsapw, WithoutAKeyFileTheDefaultKeyIsAskedFor)
{
    // This process has no key server to ask, so both fail with a line that says why.
    const std::string text = encryptWith(key, "pw");
    const std::string noRoutes =
        "cannot get the default key: routes file " + routes + ": kRoutesMissing: no such file\n";
    EXPECT_TRUE(failedWithLine(run({"encrypt"}, "pw\n"), 1, noRoutes));
    EXPECT_TRUE(failedWithLine(run({"decrypt"}, text), 1, noRoutes));

    // --verbose adds the library's own record of the request, with the channel's code.
    const Result verbose = run({"--verbose", "decrypt"}, text);
    EXPECT_EQ(verbose.status, 1);
    EXPECT_EQ(verbose.out, "");
    EXPECT_NE(verbose.err.find("FRAME_CMD_GET_RSAKEY error."), std::string::npos) << verbose.err;
}

// rsapw without --key on a machine with a key server: a real rsakeyd in a process of its own,
// serving the key of `key` to this user, on a socket in a scratch folder that `routes` names.
class RsapwWithKeyServer : public Rsapw {
protected:
    void SetUp() override
    {
        Rsapw::SetUp();
        routes = path("routes");
        writeFile(routes, "3000.0 unix:" + socket + " timeout=5\n");
    }

    std::vector<std::string> serverArguments(uid_t allowed = ::getuid()) const
    {
        return {"--key", key, "--listen", "unix:" + socket, "--allow-uid", std::to_string(allowed)};
    }

    // The line of a failure to get the default key over the route to `socket`, ending in
    // `cause`.
    std::string noDefaultKey(const std::string& cause) const
    {
        return "cannot get the default key: unix:" + socket + " (routes file " + routes +
               " line 1): " + cause + "\n";
    }

    const rsaapi_test::ScratchDir serverDir;
    const std::string socket = serverDir.file("keyd.sock");
    // Password bytes of every kind, zero bytes included, over two blocks.
    const std::string password = rsaapi_test::patternBytes(300, 3);
};

// What the library's record of a failed request for the default key shows with `code`.
std::string fetchFailureRecord(unsigned long code)
{
    char hex[32];
    std::snprintf(hex, sizeof hex, "(0x%lx): ", code);
    return std::string(hex) + "FRAME_CMD_GET_RSAKEY error.";
}

TEST_F(RsapwWithKeyServer, EncryptedWithTheKeyFileDecryptsWithTheServersKey)
{
    rsaapi_test::KeydProcess server(serverDir, serverArguments());
    ASSERT_TRUE(server.started()) << server.log();
    const std::string text = encryptWith(key, password);

    const Result fromStdin = run({"decrypt"}, text);
    ASSERT_TRUE(succeeded(fromStdin));
    EXPECT_EQ(fromStdin.out, password);
    EXPECT_EQ(fromStdin.err, "");
    const Result fromArgument = run({"decrypt", text});
    ASSERT_TRUE(succeeded(fromArgument));
    EXPECT_EQ(fromArgument.out, password);

    // The key came from the server, once for each process.
    EXPECT_TRUE(server.awaitLog("key sent", seconds(10), 2)) << server.log();
}

TEST_F(RsapwWithKeyServer, EncryptedWithTheServersKeyDecryptsWithTheKeyFile)
{
    rsaapi_test::KeydProcess server(serverDir, serverArguments());
    ASSERT_TRUE(server.started()) << server.log();
    struct Case {
        std::vector<std::string> arguments;
        std::string input;
        std::string password;
    };
    const std::vector<Case> cases = {
        {{"encrypt", "--binary"}, password, password},
        {{"encrypt"}, "first line\nsecond line\n", "first line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password.size());
        const Result encrypted = run(c.arguments, c.input);
        ASSERT_TRUE(succeeded(encrypted));
        EXPECT_EQ(encrypted.err, "");
        ASSERT_FALSE(encrypted.out.empty());
        EXPECT_EQ(encrypted.out.back(), '\n');

        const Result back = run({"decrypt", "--key", key}, encrypted.out);
        ASSERT_TRUE(succeeded(back));
        EXPECT_EQ(back.out, c.password);
        // Another key does not open it: the text is the server's key's.
        EXPECT_TRUE(failedWithLine(run({"decrypt", "--key", copyKey("key_1024_a.pem", 0600)},
                                       encrypted.out),
                                   1, kDecryptionFailed));
    }
}

TEST_F(RsapwWithKeyServer, TextOfAnotherKeyFailsAsAWrongKeyNotAsAMissingServer)
{
    rsaapi_test::KeydProcess server(serverDir, serverArguments());
    ASSERT_TRUE(server.started()) << server.log();
    const std::string text = encryptWith(copyKey("key_1024_a.pem", 0600), password);
    EXPECT_TRUE(failedWithLine(run({"decrypt"}, text), 1, kDecryptionFailed));
}

TEST_F(RsapwWithKeyServer, WithTheServerStoppedCallsWithoutAKeyFailWithOneLineUntilItIsBack)
{
    const std::string text = encryptWith(key, password);
    {
        rsaapi_test::KeydProcess server(serverDir, serverArguments());
        ASSERT_TRUE(server.started()) << server.log();
        ASSERT_EQ(server.stop(), 0);
    }
    const std::string noServer = noDefaultKey("kCannotConnect: " + std::string(
                                                   exists(socket) ? "Connection refused"
                                                                  : "No such file or directory"));
    EXPECT_TRUE(failedWithLine(run({"encrypt"}, "pw\n"), 1, noServer));
    EXPECT_TRUE(failedWithLine(run({"decrypt"}, text), 1, noServer));
    EXPECT_TRUE(failedWithLine(run({"decrypt", text}), 1, noServer));
    // --verbose shows why: nothing listens at the route's socket.
    const Result verbose = run({"--verbose", "decrypt"}, text);
    EXPECT_EQ(verbose.status, 1);
    EXPECT_EQ(verbose.out, "");
    EXPECT_NE(verbose.err.find(fetchFailureRecord(CAsnPhyCmd::kCannotConnect)), std::string::npos)
        << verbose.err;

    rsaapi_test::KeydProcess server(serverDir, serverArguments());
    ASSERT_TRUE(server.started()) << server.log();
    const Result back = run({"decrypt"}, text);
    ASSERT_TRUE(succeeded(back));
    EXPECT_EQ(back.out, password);
}

TEST_F(RsapwWithKeyServer, AUserTheServerDoesNotAllowGetsNoKey)
{
    rsaapi_test::KeydProcess server(serverDir, serverArguments(::getuid() + 1));
    ASSERT_TRUE(server.started()) << server.log();
    const std::string text = encryptWith(key, password);
    const std::string refused = noDefaultKey("kNotAllowed: the server refused this process");
    EXPECT_TRUE(failedWithLine(run({"encrypt"}, "pw\n"), 1, refused));
    EXPECT_TRUE(failedWithLine(run({"decrypt"}, text), 1, refused));
    const Result verbose = run({"--verbose", "decrypt"}, text);
    EXPECT_EQ(verbose.status, 1);
    EXPECT_EQ(verbose.out, "");
    EXPECT_NE(verbose.err.find(fetchFailureRecord(CAsnPhyCmd::kNotAllowed)), std::string::npos) << verbose.err;
    EXPECT_TRUE(server.awaitLog("refused: peer not allowed", seconds(10), 3)) << server.log();
    EXPECT_EQ(rsaapi_test::occurrences(server.log(), "key sent"), 0);
}

// --- key files ----------------------------------------------------------------------------

TEST_F(Rsapw, KeyPrintsTheThreeTexts)
{
    const Result all = run({"key", "--key", key});
    ASSERT_TRUE(succeeded(all));
    EXPECT_EQ(all.out, keyLines(keyTexts));
    EXPECT_EQ(all.err,
              "warning: the privateExponent text is the private key; keep it secret\n");

    const Result publicOnly = run({"key", "--public", "--key", key});
    ASSERT_TRUE(succeeded(publicOnly));
    EXPECT_EQ(publicOnly.out,
              "modulus=" + keyTexts.modulus + "\npublicExponent=" + keyTexts.publicExponent + "\n");
    EXPECT_EQ(publicOnly.err, "");

    // The texts are what the library takes as a key.
    const std::string password = "from the key's texts";
    AutoPassword text;
    ASSERT_EQ(TRsaAlgorithm::encrypt(AutoPassword(password), text, &keyTexts), 0);
    const Result back = run({"decrypt", "--key", key, rsaapi_test::bytesOf(text)});
    EXPECT_EQ(back.out, password);
}

TEST_F(Rsapw, KeyFileOthersMayReadGetsAWarning)
{
    for (unsigned mode : {0640u, 0604u, 0620u}) {
        SCOPED_TRACE(mode);
        ::chmod(key.c_str(), mode);
        const Result result = run({"key", "--public", "--key", key});
        ASSERT_TRUE(succeeded(result));
        EXPECT_EQ(lineCount(result.err), 1u);
        const std::string start = "warning: key file '" + key + "' may be read";
        EXPECT_EQ(result.err.compare(0, start.size(), start), 0) << result.err;
    }
}

TEST_F(Rsapw, FilesThatAreNoRsaKeyFail)
{
    const std::string ec = path("ec.pem");
    ASSERT_TRUE(succeeded(openssl({"genpkey", "-algorithm", "EC", "-pkeyopt",
                                   "ec_paramgen_curve:P-256", "-out", ec})));
    const std::string ecPublic = path("ec-public.pem");
    ASSERT_TRUE(succeeded(openssl({"pkey", "-in", ec, "-pubout", "-out", ecPublic})));
    const std::string garbagePublic = path("garbage-public.pem");
    writeFile(garbagePublic, "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n");
    const std::string garbage = path("garbage.pem");
    writeFile(garbage, "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n");
    const std::string empty = path("empty.pem");
    writeFile(empty, "");

    for (const std::string& file :
         {ec, ecPublic, garbage, garbagePublic, empty, path("missing.pem"), path("")}) {
        SCOPED_TRACE(file);
        ::chmod(file.c_str(), 0600);
        EXPECT_TRUE(failedWithOneLine(run({"key", "--key", file}), 1));
        EXPECT_TRUE(failedWithOneLine(run({"encrypt", "--key", file}, "pw\n"), 1));
    }
}

// The same key in each format a key file may have; the protected ones need kPassphrase.
class KeyFormats : public Rsapw {
protected:
    struct Format {
        std::string name;
        std::string file;
        std::string header;
        bool protectedFile;
    };

    std::vector<Format> formats() const
    {
        const std::string pkcs1 = path("pkcs1.pem");
        const std::string pkcs1Protected = path("pkcs1-protected.pem");
        const std::string pkcs8Protected = path("pkcs8-protected.pem");
        const std::string pass = "pass:" + kPassphrase;
        EXPECT_TRUE(succeeded(openssl({"rsa", "-in", key, "-traditional", "-out", pkcs1})));
        EXPECT_TRUE(succeeded(openssl({"rsa", "-in", key, "-traditional", "-aes256", "-passout",
                                       pass, "-out", pkcs1Protected})));
        EXPECT_TRUE(succeeded(openssl({"pkcs8", "-topk8", "-in", key, "-v2", "aes-256-cbc",
                                       "-passout", pass, "-out", pkcs8Protected})));
        std::vector<Format> result = {
            {"PKCS #8", key, "-----BEGIN PRIVATE KEY-----", false},
            {"PKCS #1", pkcs1, "-----BEGIN RSA PRIVATE KEY-----", false},
            {"PKCS #1 with a passphrase", pkcs1Protected, "-----BEGIN RSA PRIVATE KEY-----",
             true},
            {"PKCS #8 with a passphrase", pkcs8Protected, "-----BEGIN ENCRYPTED PRIVATE KEY-----",
             true},
        };
        for (const Format& format : result) {
            ::chmod(format.file.c_str(), 0600);
            EXPECT_EQ(readFile(format.file).compare(0, format.header.size(), format.header), 0)
                << format.name;
        }
        return result;
    }

    // Runs rsapw with a terminal of its own, types `passphrase` when asked for one, and
    // returns what it did. Standard input is `input`, through a pipe.
    Result runTypingPassphrase(const std::vector<std::string>& arguments, const std::string& input,
                               const std::string& passphrase) const
    {
        ChildOptions childOptions = options();
        childOptions.terminal = true;
        ChildProcess child(command(arguments), childOptions);
        child.writeInput(input);
        child.closeInput();
        EXPECT_TRUE(child.waitForTerminal("Passphrase for key file", seconds(30)));
        EXPECT_FALSE(child.terminalEchoes());
        child.type(passphrase + "\n");
        Result result = child.finish(seconds(60));
        EXPECT_EQ(result.terminal.find(passphrase), std::string::npos) << "the passphrase echoed";
        EXPECT_TRUE(child.terminalEchoes());
        return result;
    }
};

TEST_F(KeyFormats, EveryFormatGivesTheSameKey)
{
    for (const Format& format : formats()) {
        SCOPED_TRACE(format.name);
        const Result result = format.protectedFile
                                  ? runTypingPassphrase({"key", "--key", format.file}, "",
                                                        kPassphrase)
                                  : run({"key", "--key", format.file});
        ASSERT_TRUE(succeeded(result));
        EXPECT_EQ(result.out, keyLines(keyTexts));
    }
}

TEST_F(KeyFormats, ProtectedKeyAsksItsPassphraseOnTheTerminalWhileStdinIsThePassword)
{
    const std::string protectedKey = formats()[3].file;
    const std::string password = "piped password";
    const Result encrypted =
        runTypingPassphrase({"encrypt", "--key", protectedKey}, password + "\n", kPassphrase);
    ASSERT_TRUE(succeeded(encrypted));
    const Result back = run({"decrypt", "--key", key}, encrypted.out);
    EXPECT_EQ(back.out, password);
}

TEST_F(KeyFormats, WrongOrMissingPassphraseFails)
{
    for (const Format& format : formats()) {
        if (!format.protectedFile) {
            continue;
        }
        SCOPED_TRACE(format.name);
        const Result wrong = runTypingPassphrase({"key", "--key", format.file}, "", "not it");
        EXPECT_TRUE(failedWithLine(wrong, 1,
                                   "wrong passphrase for key file '" + format.file + "'\n"));

        // No terminal to ask on.
        EXPECT_TRUE(failedWithLine(run({"key", "--key", format.file}), 1,
                                   "key file '" + format.file +
                                       "' needs its passphrase, but there is no terminal to "
                                       "read it from\n"));
    }
}

// --- the terminal -------------------------------------------------------------------------

class TerminalInput : public Rsapw {
protected:
    // rsapw with a terminal of its own as standard input (and `stdoutIsTerminal` as standard
    // output); standard error stays a pipe.
    // With `jobControl`, it runs as a job in the terminal's foreground, as from a shell.
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments,
                                        bool stdoutIsTerminal = false,
                                        bool jobControl = false) const
    {
        ChildOptions childOptions = options();
        childOptions.terminal = true;
        childOptions.stdinIsTerminal = true;
        childOptions.stdoutIsTerminal = stdoutIsTerminal;
        if (jobControl) {
            childOptions.jobLeader = JOB_LEADER_PROGRAM;
        }
        return std::unique_ptr<ChildProcess>(new ChildProcess(command(arguments), childOptions));
    }

    // Waits for `prompt` and types `entry` and Enter, checking that echo is off meanwhile.
    static void answer(ChildProcess& child, const std::string& prompt, const std::string& entry)
    {
        ASSERT_TRUE(child.waitForTerminal(prompt, seconds(30))) << child.finish(seconds(1)).err;
        EXPECT_FALSE(child.terminalEchoes());
        child.type(entry + "\n");
    }
};

TEST_F(TerminalInput, PasswordIsAskedTwiceWithoutEcho)
{
    const std::string password = "typed s3cret";
    auto child = start({"encrypt", "--key", key});
    answer(*child, "Password: ", password);
    answer(*child, "Password again: ", password);
    const Result result = child->finish(seconds(60));
    ASSERT_TRUE(succeeded(result));
    EXPECT_EQ(result.terminal.find(password), std::string::npos) << "echoed: " << result.terminal;
    EXPECT_TRUE(child->terminalEchoes());
    EXPECT_EQ(result.err, "");

    const Result back = run({"decrypt", "--key", key}, result.out);
    ASSERT_TRUE(succeeded(back));
    EXPECT_EQ(back.out, password);
}

TEST_F(TerminalInput, TwoEntriesThatDifferFail)
{
    auto child = start({"encrypt", "--key", key});
    answer(*child, "Password: ", "one password");
    answer(*child, "Password again: ", "another password");
    const Result result = child->finish(seconds(60));
    EXPECT_TRUE(failedWithLine(result, 1, "the two passwords differ\n"));
    EXPECT_TRUE(child->terminalEchoes());
}

TEST_F(TerminalInput, EmptyOrNoEntryFails)
{
    for (const std::string& keys : {std::string("\n"), std::string("\x04")}) {
        auto child = start({"encrypt", "--key", key});
        ASSERT_TRUE(child->waitForTerminal("Password: ", seconds(30)));
        child->type(keys);
        EXPECT_TRUE(failedWithOneLine(child->finish(seconds(60)), 1));
        EXPECT_TRUE(child->terminalEchoes());
    }
}

TEST_F(TerminalInput, EmptyEntryIsTakenWithAllowEmpty)
{
    auto child = start({"encrypt", "--key", key, "--allow-empty"});
    answer(*child, "Password: ", "");
    answer(*child, "Password again: ", "");
    const Result result = child->finish(seconds(60));
    ASSERT_TRUE(succeeded(result));
    const Result back = run({"decrypt", "--key", key}, result.out);
    ASSERT_TRUE(succeeded(back));
    EXPECT_EQ(back.out, "");

    auto refused = start({"encrypt", "--key", key});
    answer(*refused, "Password: ", "");
    EXPECT_TRUE(failedWithLine(
        refused->finish(seconds(60)), 1,
        "the password is empty (use --allow-empty to encrypt an empty password)\n"));
}

// Ctrl-Z while a password is asked: the stopped program leaves the terminal echoing, and once
// continued asks again with echo off; what was typed before the stop is dropped.
TEST_F(TerminalInput, StopGivesEchoBackAndContinueAsksAgainWithoutEcho)
{
    const std::string password = "after the stop";
    for (const char* stoppedAt : {"Password: ", "Password again: "}) {
        SCOPED_TRACE(stoppedAt);
        auto child = start({"encrypt", "--key", key}, false, true);
        if (std::string(stoppedAt) != "Password: ") {
            answer(*child, "Password: ", password);
        }
        ASSERT_TRUE(child->waitForTerminal(stoppedAt, seconds(30)));
        ASSERT_FALSE(child->terminalEchoes());
        child->type("typed before");
        child->type("\x1a");
        ASSERT_TRUE(child->waitForStop(seconds(30))) << child->finish(seconds(1)).err;
        EXPECT_TRUE(child->terminalEchoes()) << "stopped with echo off";

        const std::size_t shown = child->terminalShown();
        child->signal(SIGCONT);
        ASSERT_TRUE(child->waitForTerminal(stoppedAt, seconds(30), shown))
            << "not asked again: " << child->finish(seconds(1)).err;
        EXPECT_FALSE(child->terminalEchoes());
        child->type(password + "\n");
        if (std::string(stoppedAt) == "Password: ") {
            answer(*child, "Password again: ", password);
        }
        const Result result = child->finish(seconds(60));
        ASSERT_TRUE(succeeded(result));
        EXPECT_EQ(result.terminal.find(password), std::string::npos) << result.terminal;
        EXPECT_EQ(result.terminal.find("typed before"), std::string::npos) << result.terminal;
        EXPECT_TRUE(child->terminalEchoes());

        const Result back = run({"decrypt", "--key", key}, result.out);
        ASSERT_TRUE(succeeded(back));
        EXPECT_EQ(back.out, password);
    }
}

TEST_F(TerminalInput, EchoComesBackWhenASignalEndsTheEntry)
{
    struct Case {
        const char* name;
        int signal;
        bool typed;  // sent by typing its key rather than by kill
    };
    for (const Case& c : {Case{"Ctrl-C", SIGINT, true}, Case{"SIGTERM", SIGTERM, false},
                          Case{"SIGHUP", SIGHUP, false}}) {
        SCOPED_TRACE(c.name);
        auto child = start({"encrypt", "--key", key});
        ASSERT_TRUE(child->waitForTerminal("Password: ", seconds(30)));
        ASSERT_FALSE(child->terminalEchoes());
        if (c.typed) {
            child->type("\x03");
        } else {
            child->signal(c.signal);
        }
        const Result result = child->finish(seconds(30));
        EXPECT_TRUE(result.finished);
        EXPECT_FALSE(result.exited);
        EXPECT_EQ(result.signal, c.signal);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(child->terminalEchoes());
    }
}

TEST_F(TerminalInput, BinaryNeedsStandardInputThatIsNoTerminal)
{
    auto child = start({"encrypt", "--key", key, "--binary"});
    EXPECT_TRUE(failedWithOneLine(child->finish(seconds(60)), 2));
}

TEST_F(TerminalInput, PasswordGoesToATerminalOnlyWithShow)
{
    const std::string password = "shown only when asked";
    const std::string text = encryptWith(key, password);
    for (bool show : {false, true}) {
        SCOPED_TRACE(show);
        std::vector<std::string> arguments{"decrypt", "--key", key, text};
        if (show) {
            arguments.push_back("--show");
        }
        auto child = start(arguments, true);
        const Result result = child->finish(seconds(60));
        if (show) {
            ASSERT_TRUE(succeeded(result));
            EXPECT_NE(result.terminal.find(password), std::string::npos) << result.terminal;
        } else {
            EXPECT_TRUE(failedWithLine(result, 1,
                                       "refusing to write the password to the terminal; redirect "
                                       "standard output or use --show\n"));
            EXPECT_EQ(result.terminal.find(password), std::string::npos) << result.terminal;
        }
    }
}

// --- public keys and fingerprints -------------------------------------------------------------

// The public half of `key` in the two forms the openssl tool writes, readable by all.
class PublicKeys : public Rsapw {
protected:
    void SetUp() override
    {
        Rsapw::SetUp();
        spki = path("public.pem");
        pkcs1 = path("rsa-public.pem");
        ASSERT_TRUE(succeeded(openssl({"pkey", "-in", key, "-pubout", "-out", spki})));
        ASSERT_TRUE(succeeded(openssl({"rsa", "-in", key, "-RSAPublicKey_out", "-out", pkcs1})));
        for (const std::string& file : {spki, pkcs1}) {
            ::chmod(file.c_str(), 0644);
        }
        ASSERT_EQ(readFile(spki).compare(0, 26, "-----BEGIN PUBLIC KEY-----"), 0);
        ASSERT_EQ(readFile(pkcs1).compare(0, 30, "-----BEGIN RSA PUBLIC KEY-----"), 0);
    }

    std::string spki;
    std::string pkcs1;
};

TEST_F(PublicKeys, EncryptWithThePublicKeyWritesWhatThePrivateKeyWrites)
{
    // Three blocks of 245 password bytes, zero bytes among them.
    const std::string password = rsaapi_test::patternBytes(600, 5);
    const std::string withPrivate = encryptWith(key, password);
    for (const std::string& file : {spki, pkcs1}) {
        SCOPED_TRACE(file);
        // encryptWith checks that nothing, no permission warning either, is on stderr.
        const std::string text = encryptWith(file, password);
        ASSERT_EQ(text.size(), withPrivate.size());
        EXPECT_NE(text, withPrivate) << "PKCS #1 v1.5 padding is random";
        EXPECT_EQ(opensslDecrypt(text, key, kBlock), password);
        const Result back = run({"decrypt", "--key", key}, text);
        ASSERT_TRUE(succeeded(back));
        EXPECT_EQ(back.out, password);

        // Typed on the terminal's standard input, too: the first line.
        const Result line = run({"encrypt", "--key", file}, "a line\nnot this\n");
        ASSERT_TRUE(succeeded(line));
        EXPECT_EQ(run({"decrypt", "--key", key}, line.out).out, "a line");
    }
}

TEST_F(PublicKeys, DecryptAndReencryptNeedThePrivateKey)
{
    const std::string text = encryptWith(key, "pw");
    for (const std::string& file : {spki, pkcs1}) {
        SCOPED_TRACE(file);
        const std::string line = "decryption needs the private key; key file '" + file +
                                 "' holds only the public key\n";
        EXPECT_TRUE(failedWithLine(run({"decrypt", "--key", file}, text), 1, line));
        EXPECT_TRUE(failedWithLine(run({"reencrypt", "--key", file, "--to", spki}, text), 1, line));
        EXPECT_TRUE(failedWithLine(
            run({"key", "--key", file}), 1,
            "key file '" + file + "' holds only the public key; use --public or --fingerprint\n"));
        const Result publicTexts = run({"key", "--public", "--key", file});
        ASSERT_TRUE(succeeded(publicTexts));
        EXPECT_EQ(publicTexts.out, "modulus=" + keyTexts.modulus +
                                       "\npublicExponent=" + keyTexts.publicExponent + "\n");
        EXPECT_EQ(publicTexts.err, "");
    }
}

TEST_F(PublicKeys, FingerprintIsSshKeygensForEveryForm)
{
    const std::string expected = "2048 " + sshKeygenFingerprint(key) + " (RSA)\n";
    const std::pair<std::string, PemKeyForm> cases[] = {
        {key, PemKeyForm::privateKey},
        {spki, PemKeyForm::subjectPublicKeyInfo},
        {pkcs1, PemKeyForm::pkcs1PublicKey},
    };
    for (const auto& [file, form] : cases) {
        SCOPED_TRACE(file);
        const Result result = run({"key", "--fingerprint", "--key", file});
        ASSERT_TRUE(succeeded(result));
        EXPECT_EQ(result.out, "2048 " + sshKeygenFingerprint(file, form) + " (RSA)\n");
        EXPECT_EQ(result.out, expected);
        EXPECT_EQ(result.err, "");
    }
    // Another key, another fingerprint.
    const std::string other = copyKey("key_1024_a.pem", 0600);
    const Result result = run({"key", "--fingerprint", "--key", other});
    ASSERT_TRUE(succeeded(result));
    EXPECT_EQ(result.out, "1024 " + sshKeygenFingerprint(other) + " (RSA)\n");
    EXPECT_TRUE(failedWithOneLine(run({"key", "--fingerprint", "--public", "--key", key}), 2));
}

TEST_F(Rsapw, KeygenWritesThePublicKeyBesideAndNeverReplacesEither)
{
    const std::string file = path("made.pem");
    const Result made = run({"keygen", "--bits", "2048", "--out", file});
    ASSERT_TRUE(succeeded(made));
    const Result spki = openssl({"pkey", "-in", file, "-pubout"});
    ASSERT_TRUE(succeeded(spki));
    EXPECT_EQ(readFile(file + ".pub"), spki.out);
    EXPECT_EQ(run({"key", "--fingerprint", "--key", file + ".pub"}).out,
              "2048 " + sshKeygenFingerprint(file) + " (RSA)\n");
    // Its public key encrypts for the private key.
    const std::string password = rsaapi_test::patternBytes(300, 7);
    const Result back = run({"decrypt", "--key", file}, encryptWith(file + ".pub", password));
    EXPECT_EQ(back.out, password);

    // A public key file in the way: neither file is made.
    const std::string second = path("second.pem");
    writeFile(second + ".pub", "keep me");
    EXPECT_TRUE(failedWithLine(run({"keygen", "--bits", "2048", "--out", second}), 1,
                               "'" + second + ".pub' already exists; keygen never replaces a file\n"));
    EXPECT_FALSE(exists(second));
    EXPECT_EQ(readFile(second + ".pub"), "keep me");
}

TEST_F(Rsapw, KeygenRefusesSizesAndOutputsItCannotMake)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string line;
    };
    const std::string hint = " (see rsapw keygen --help)\n";
    const std::vector<Case> cases = {
        {{"--bits", "2049"}, "--bits must be a multiple of 8 (2049 is not)"},
        {{"--bits", "2052"}, "--bits must be a multiple of 8 (2052 is not)"},
        {{"--bits", "abc"}, "--bits: 'abc' is not a number"},
        {{"--bits", "2048x"}, "--bits: '2048x' is not a number"},
        {{"--bits", "-2048"}, "--bits: '-2048' is not a number"},
        {{"--bits", "32768"}, "--bits 32768 is outside 512 to 16384"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string file = path("refused.pem");
        std::vector<std::string> arguments{"keygen", "--out", file};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_TRUE(failedWithLine(run(arguments), 2, c.line + hint));
        EXPECT_FALSE(exists(file));
    }
    EXPECT_TRUE(failedWithLine(run({"keygen", "--out", "-"}), 2,
                               "--out - is refused: a key is never written to standard output; "
                               "name a new file" + hint));
    EXPECT_FALSE(exists("-.pub"));
}

// --- reencrypt -----------------------------------------------------------------------------

TEST_F(PublicKeys, ReencryptMovesEveryTextToTheNewKeyInOrder)
{
    const std::string newKey = copyKey("key_1024_a.pem", 0600);
    const std::string newPublic = path("new-public.pem");
    ASSERT_TRUE(succeeded(openssl({"pkey", "-in", newKey, "-pubout", "-out", newPublic})));
    // Passwords of one and of several blocks.
    const std::vector<std::string> passwords = {"short", rsaapi_test::patternBytes(600, 2),
                                                rsaapi_test::patternBytes(245, 3)};
    std::string input;
    for (const std::string& password : passwords) {
        input += encryptWith(key, password);
    }
    // Whitespace around a text is ignored; an empty line stays an empty line.
    std::string first = encryptWith(key, passwords[0]);
    first.pop_back();
    input = "  " + first + "\t\r\n\n" + input;

    for (const std::string& to : {newPublic, newKey}) {
        SCOPED_TRACE(to);
        const Result result = run({"reencrypt", "--key", key, "--to", to}, input);
        ASSERT_TRUE(succeeded(result));
        EXPECT_EQ(result.err, "");
        std::vector<std::string> lines;
        std::size_t begin = 0;
        for (std::size_t end; (end = result.out.find('\n', begin)) != std::string::npos;
             begin = end + 1) {
            lines.push_back(result.out.substr(begin, end - begin));
        }
        EXPECT_EQ(begin, result.out.size()) << "the last line ends with a newline";
        ASSERT_EQ(lines.size(), 5u) << result.out;
        EXPECT_EQ(lines[1], "");
        const std::vector<std::string> expected = {passwords[0], "", passwords[0], passwords[1],
                                                   passwords[2]};
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (expected[i].empty()) {
                continue;
            }
            SCOPED_TRACE(i);
            EXPECT_EQ(opensslDecrypt(lines[i], newKey, 128), expected[i]);
            EXPECT_TRUE(failedWithLine(run({"decrypt", "--key", key}, lines[i]), 1,
                                       kDecryptionFailed));
        }
    }
}

TEST_F(Rsapw, ReencryptWritesNothingWhenALineFails)
{
    const std::string newKey = copyKey("key_1024_a.pem", 0600);
    const std::string good = encryptWith(key, "good");
    std::string damaged = encryptWith(key, rsaapi_test::patternBytes(300, 4));
    damaged[300] = damaged[300] == '0' ? '1' : '0';
    struct Case {
        std::string input;
        std::string line;
    };
    const std::vector<Case> cases = {
        {good + "\n" + damaged + good, "line 3: " + kDecryptionFailed},
        {good + "not hex\n" + damaged, "line 2: " + kDecryptionFailed},
        {good + good + encryptWith(newKey, "of the new key"), "line 3: " + kDecryptionFailed},
        {good + good.substr(0, 100), "line 2: " + kDecryptionFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_TRUE(failedWithLine(run({"reencrypt", "--key", key, "--to", newKey}, c.input), 1,
                                   c.line));
    }
    EXPECT_TRUE(failedWithOneLine(run({"reencrypt", "--key", key}, good), 2)) << "--to is needed";
    EXPECT_TRUE(failedWithOneLine(run({"reencrypt", "--key", key, "--to", path("none.pem")}, good),
                                  1));
    // No input, no output.
    const Result empty = run({"reencrypt", "--key", key, "--to", newKey}, "");
    ASSERT_TRUE(succeeded(empty));
    EXPECT_EQ(empty.out, "");
}

// --- passphrases from files and descriptors ------------------------------------------------

TEST_F(KeyFormats, PassinReadsThePassphraseFromAFileOrADescriptor)
{
    const std::string passFile = path("pass.txt");
    writeFile(passFile, kPassphrase + "\nsecond line\n");
    std::string text = encryptWith(key, "pw");
    text.pop_back();  // its newline
    for (const Format& format : formats()) {
        if (!format.protectedFile) {
            continue;
        }
        SCOPED_TRACE(format.name);
        const Result fromFile =
            run({"key", "--key", format.file, "--passin", "file:" + passFile});
        ASSERT_TRUE(succeeded(fromFile));
        EXPECT_EQ(fromFile.out, keyLines(keyTexts));

        const Result fromDescriptor = runShell(
            "exec \"$RSAPW\" decrypt --key '" + format.file + "' --passin fd:3 " + text +
            " 3<'" + passFile + "'");
        ASSERT_TRUE(succeeded(fromDescriptor));
        EXPECT_EQ(fromDescriptor.out, "pw");

        // A pipe as the descriptor, and the password on standard input.
        const Result encrypted = runShell("{ printf '%s\\n' '" + kPassphrase +
                                          "' | \"$RSAPW\" encrypt --key '" + format.file +
                                          "' --passin fd:4 4<&0 0<&3; } 3<&0",
                                          "the password\n");
        ASSERT_TRUE(succeeded(encrypted));
        EXPECT_EQ(run({"decrypt", "--key", key}, encrypted.out).out, "the password");

        // One passphrase for both protected files of a reencrypt.
        const Result moved = run({"reencrypt", "--key", format.file, "--to", format.file,
                                  "--passin", "file:" + passFile},
                                 text);
        ASSERT_TRUE(succeeded(moved));
        EXPECT_EQ(run({"decrypt", "--key", key}, moved.out).out, "pw");
    }
}

TEST_F(KeyFormats, PassinFailuresNameTheirCause)
{
    const std::string protectedKey = formats()[3].file;
    const std::string wrongFile = path("wrong.txt");
    writeFile(wrongFile, "not it\n");
    const std::string emptyFile = path("empty.txt");
    writeFile(emptyFile, "");
    struct Case {
        std::vector<std::string> passin;
        int status;
        std::string line;
    };
    const std::string hint = " (see rsapw key --help)\n";
    const std::vector<Case> cases = {
        {{"--passin", "file:" + wrongFile}, 1,
         "wrong passphrase for key file '" + protectedKey + "'\n"},
        {{"--passin", "file:" + emptyFile}, 1, "passphrase file '" + emptyFile + "' is empty\n"},
        {{"--passin", "file:" + path("missing.txt")}, 1,
         "cannot open passphrase file '" + path("missing.txt") +
             "': No such file or directory\n"},
        {{"--passin", "fd:9"}, 1, "cannot read descriptor 9: Bad file descriptor\n"},
        {{"--passin", "pass:" + kPassphrase}, 2,
         "--passin pass: would show the passphrase to every user of this machine; use "
         "file:PATH or fd:N" + hint},
        {{"--passin", "env:RSAPW_PASS"}, 2,
         "--passin env: would leave the passphrase in the environment; use file:PATH or fd:N" +
             hint},
        {{"--passin", "fd:x"}, 2, "--passin fd:N takes a descriptor number, not 'x'" + hint},
        {{"--passin", "stdin"}, 2, "--passin takes file:PATH or fd:N" + hint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> arguments{"key", "--key", protectedKey};
        arguments.insert(arguments.end(), c.passin.begin(), c.passin.end());
        ChildOptions childOptions = options();
        childOptions.environment.emplace_back("RSAPW_PASS", kPassphrase);
        EXPECT_TRUE(failedWithLine(run(arguments, "", childOptions), c.status, c.line));
    }
}

// --- the default key's failures ------------------------------------------------------------

TEST_F(Rsapw, WithoutAKeyFileTheFailureNamesTheRouteAndItsCause)
{
    const std::string text = encryptWith(key, "pw");
    const std::string socket = path("keyd.sock");
    const std::string authority = path("no-ca.pem");
    struct Case {
        std::string routesText;  // empty: no routes file
        std::string cause;       // after "cannot get the default key: "
    };
    const std::string file = path("routes");
    const std::vector<Case> cases = {
        {"", "routes file " + file + ": kRoutesMissing: no such file"},
        {"# nothing for the key server\n3000.1 unix:" + socket + "\n",
         "no route for 3000.0 in routes file " + file + ": kNoRoute"},
        {"3000.0 unix:" + socket + " speed=fast\n",
         "routes file " + file + " line 1: kRoutesMalformed: unknown option"},
        {"# the key server\n\n3000.0 unix:" + socket + " timeout=5\n",
         "unix:" + socket + " (routes file " + file +
             " line 3): kCannotConnect: No such file or directory"},
        {"3000.0 tls:127.0.0.1:1 ca=" + authority + " cert=" + authority + " key=" + key + "\n",
         "tls:127.0.0.1:1 (routes file " + file + " line 1): kTlsFilesUnusable: cannot use the "
         "authority file '" + authority + "': No such file or directory"},
        // Of several routes, the one whose failure ended the exchange: the last one tried.
        {"3000.0 tls:127.0.0.1:1 ca=" + authority + " cert=" + authority + " key=" + key +
             "\n3000.0 unix:" + socket + "\n",
         "unix:" + socket + " (routes file " + file +
             " line 2): kCannotConnect: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cause);
        ::unlink(file.c_str());
        if (!c.routesText.empty()) {
            writeFile(file, c.routesText);
        }
        ChildOptions childOptions = options();
        childOptions.environment = {{"RSAAPI_ROUTES", file}};
        const std::string line = "cannot get the default key: " + c.cause + "\n";
        EXPECT_TRUE(failedWithLine(run({"encrypt"}, "pw\n", childOptions), 1, line));
        EXPECT_TRUE(failedWithLine(run({"decrypt"}, text, childOptions), 1, line));
        EXPECT_TRUE(failedWithLine(run({"reencrypt", "--to", key}, text, childOptions), 1, line));
        // --verbose shows the records as well, and ends with the same line.
        const Result verbose = run({"--verbose", "decrypt"}, text, childOptions);
        EXPECT_EQ(verbose.status, 1);
        EXPECT_NE(verbose.err.find("FRAME_CMD_GET_RSAKEY error."), std::string::npos);
        ASSERT_GE(verbose.err.size(), line.size());
        EXPECT_EQ(verbose.err.substr(verbose.err.size() - line.size()), line);
    }

    ChildOptions switchedOff = options();
    switchedOff.environment = {{"RSAAPI_ROUTES", ""}};
    EXPECT_TRUE(failedWithLine(run({"decrypt"}, text, switchedOff), 1,
                               "cannot get the default key: routing is switched off "
                               "(RSAAPI_ROUTES is set but empty): kNoHandler\n"));
}

// --- the default key, rotated --------------------------------------------------------------

TEST_F(RsapwWithKeyServer, ServerRecordsNameTheFingerprintOfTheKeyItServes)
{
    rsaapi_test::KeydProcess server(serverDir, serverArguments());
    ASSERT_TRUE(server.started()) << server.log();
    EXPECT_NE(server.log().find("with a 2048-bit RSA key " + sshKeygenFingerprint(key) + "; "),
              std::string::npos)
        << server.log();

    const std::string next = copyKey("key_1024_b.pem", 0600);
    writeFile(key, readFile(next));
    server.signal(SIGHUP);
    EXPECT_TRUE(server.awaitLog("reloaded the key file on SIGHUP: a 1024-bit RSA key " +
                                    sshKeygenFingerprint(next),
                                seconds(30)))
        << server.log();
}

TEST_F(RsapwWithKeyServer, RotationReencryptsTheStoredTextsToTheNewKeyWithoutTheirPasswords)
{
    rsaapi_test::KeydProcess server(serverDir, serverArguments());
    ASSERT_TRUE(server.started()) << server.log();
    const std::string stored = encryptWith(key, password) + "\n" + encryptWith(key, "second");

    const std::string next = path("next.pem");
    ASSERT_TRUE(succeeded(run({"keygen", "--bits", "2048", "--out", next})));
    // The texts from the server's key (the default key) to the new public key.
    const Result moved = run({"reencrypt", "--to", next + ".pub"}, stored);
    ASSERT_TRUE(succeeded(moved));
    EXPECT_EQ(moved.err, "");
    EXPECT_EQ(lineCount(moved.out), 3u);

    // The server switches to the new key; new processes get it.
    writeFile(key, readFile(next));
    server.signal(SIGHUP);
    ASSERT_TRUE(server.awaitLog("reloaded the key file on SIGHUP: a 2048-bit RSA key " +
                                    sshKeygenFingerprint(next),
                                seconds(30)))
        << server.log();
    const std::string first = moved.out.substr(0, moved.out.find('\n') + 1);
    const Result back = run({"decrypt"}, first);
    ASSERT_TRUE(succeeded(back));
    EXPECT_EQ(back.out, password);
    const Result second = run({"decrypt"}, moved.out.substr(moved.out.rfind('\n', moved.out.size() - 2) + 1));
    EXPECT_EQ(second.out, "second");
    // The old texts no longer open with the default key.
    EXPECT_TRUE(failedWithLine(run({"decrypt"}, stored.substr(0, stored.find('\n') + 1)), 1,
                               kDecryptionFailed));
}

// --- the terminal, again -------------------------------------------------------------------

TEST_F(TerminalInput, EncryptWithoutAKeyServerFailsBeforeAskingThePassword)
{
    auto child = start({"encrypt"});
    const Result result = child->finish(seconds(60));
    EXPECT_TRUE(failedWithLine(result, 1,
                               "cannot get the default key: routes file " + routes +
                                   ": kRoutesMissing: no such file\n"));
    EXPECT_EQ(result.terminal.find("Password"), std::string::npos) << result.terminal;
}

TEST_F(TerminalInput, KeyWritesThePrivateExponentToATerminalOnlyWithShow)
{
    struct Case {
        std::vector<std::string> options;
        bool refused;
        std::string shown;  // on the terminal when not refused
    };
    const std::vector<Case> cases = {
        {{}, true, ""},
        {{"--show"}, false, "privateExponent=" + keyTexts.privateExponent},
        {{"--public"}, false, "publicExponent=" + keyTexts.publicExponent},
        {{"--fingerprint"}, false, "2048 SHA256:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        std::vector<std::string> arguments{"key", "--key", key};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        auto child = start(arguments, true);
        const Result result = child->finish(seconds(60));
        EXPECT_EQ(result.terminal.find(keyTexts.privateExponent) != std::string::npos,
                  !c.refused && c.options.front() == "--show")
            << result.terminal;
        if (c.refused) {
            EXPECT_TRUE(failedWithLine(result, 1,
                                       "refusing to write the private exponent to the terminal; "
                                       "redirect standard output, or use --public, --fingerprint "
                                       "or --show\n"));
        } else {
            ASSERT_TRUE(succeeded(result));
            EXPECT_NE(result.terminal.find(c.shown), std::string::npos) << result.terminal;
        }
    }
}

TEST_F(TerminalInput, ShownPasswordEndsWithANewlineOnTheTerminalOnly)
{
    const std::string password = "ends its line";
    const std::string text = encryptWith(key, password);
    auto child = start({"decrypt", "--show", "--key", key, text}, true);
    const Result result = child->finish(seconds(60));
    ASSERT_TRUE(succeeded(result));
    // The terminal shows a newline as CR LF.
    EXPECT_NE(result.terminal.find(password + "\r\n"), std::string::npos) << result.terminal;
    // Into a pipe, --show or not, the bytes stay exact.
    const Result piped = run({"decrypt", "--show", "--key", key, text});
    EXPECT_EQ(piped.out, password);
}

}  // namespace
