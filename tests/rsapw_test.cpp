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
#include <vector>

#include "asn_phy_cmd.h"
#include "rsaapi.h"
#include "support/child_process.h"
#include "support/keyd_process.h"
#include "support/test_keys.h"

namespace {

using rsaapi_test::ChildOptions;
using rsaapi_test::ChildProcess;
using Result = rsaapi_test::ChildProcess::Result;
using std::chrono::seconds;

// Failure lines are exactly the cause, with no program name before it.
const std::string kDecryptionFailed = "decryption failed: wrong key or damaged ciphertext\n";
const std::string kNoDefaultKey =
    "cannot get the default key from the key server; run with --verbose to see why\n";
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
        {"decrypt", "--help"}, {"key", "--help"}};
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments.front() + " " + arguments.back());
        const Result result = run(arguments);
        EXPECT_TRUE(succeeded(result));
        EXPECT_NE(result.out.find("Usage: rsapw"), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
    }
    const Result program = run({"--help"});
    for (const char* name : {"keygen", "encrypt", "decrypt", "key"}) {
        EXPECT_NE(program.out.find(name), std::string::npos) << name;
    }
    EXPECT_NE(run({"keygen", "--help"}).out.find("--allow-weak"), std::string::npos);
    EXPECT_NE(run({"decrypt", "--help"}).out.find("--show"), std::string::npos);
    EXPECT_NE(run({"encrypt", "--help"}).out.find("--binary"), std::string::npos);
    EXPECT_NE(run({"encrypt", "--help"}).out.find("--allow-empty"), std::string::npos);
    EXPECT_NE(run({"key", "--help"}).out.find("--public"), std::string::npos);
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
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(modeOf(file), 0600u);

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
    // This process has no key server to ask, so both fail with a line that says so.
    const std::string text = encryptWith(key, "pw");
    EXPECT_TRUE(failedWithLine(run({"encrypt"}, "pw\n"), 1, kNoDefaultKey));
    EXPECT_TRUE(failedWithLine(run({"decrypt"}, text), 1, kNoDefaultKey));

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
    EXPECT_TRUE(failedWithLine(run({"encrypt"}, "pw\n"), 1, kNoDefaultKey));
    EXPECT_TRUE(failedWithLine(run({"decrypt"}, text), 1, kNoDefaultKey));
    EXPECT_TRUE(failedWithLine(run({"decrypt", text}), 1, kNoDefaultKey));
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
    EXPECT_TRUE(failedWithLine(run({"encrypt"}, "pw\n"), 1, kNoDefaultKey));
    EXPECT_TRUE(failedWithLine(run({"decrypt"}, text), 1, kNoDefaultKey));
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

TEST_F(Rsapw, FilesThatAreNoRsaPrivateKeyFail)
{
    const std::string ec = path("ec.pem");
    ASSERT_TRUE(succeeded(openssl({"genpkey", "-algorithm", "EC", "-pkeyopt",
                                   "ec_paramgen_curve:P-256", "-out", ec})));
    const std::string publicKey = path("public.pem");
    ASSERT_TRUE(succeeded(openssl({"pkey", "-in", key, "-pubout", "-out", publicKey})));
    const std::string garbage = path("garbage.pem");
    writeFile(garbage, "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n");
    const std::string empty = path("empty.pem");
    writeFile(empty, "");

    for (const std::string& file : {ec, publicKey, garbage, empty, path("missing.pem"), path("")}) {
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

}  // namespace
