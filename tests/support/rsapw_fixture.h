// rsapw as an operator runs it, for its tests: the built program in a process of its own, its
// standard streams, its exit statuses, and a pseudo-terminal where it reads from the terminal;
// the fixtures of its test files (a scratch folder with a key, a real rsakeyd for the default
// key, key files in every format, a terminal, public keys). One thread drives a fixture.
#ifndef RSAAPI_TESTS_RSAPW_FIXTURE_H
#define RSAAPI_TESTS_RSAPW_FIXTURE_H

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
#include "support/ssh_fingerprint.h"
#include "support/test_keys.h"

namespace rsapw_test {

// The fingerprint of the key in a PEM file, private or public, through the function rsapw and
// rsakeyd show fingerprints with.
std::string keyFileFingerprint(const std::string& keyFile);

using rsaapi_test::ChildOptions;
using rsaapi_test::ChildProcess;
using Result = rsaapi_test::ChildProcess::Result;
using std::chrono::seconds;

// Failure lines are exactly the cause, with no program name before it.
const std::string kDecryptionFailed = "decryption failed: wrong key or damaged ciphertext\n";
const std::string kPassphrase = "open sesame";

inline std::string readFile(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline unsigned modeOf(const std::string& file)
{
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) {
        return 0;
    }
    return static_cast<unsigned>(status.st_mode & 07777);
}

inline bool exists(const std::string& file)
{
    struct stat status {};
    return ::lstat(file.c_str(), &status) == 0;
}

inline std::size_t lineCount(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

inline bool isLowerHex(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0 || (c >= 'a' && c <= 'f');
    });
}

inline std::string upperCase(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// What a command must show for a failure: its status, nothing on standard output and exactly
// one line on standard error, the cause itself (no "rsapw: " before it).
inline ::testing::AssertionResult failedWithOneLine(const Result& result, int status)
{
    if (!result.finished || !result.exited || result.status != status) {
        return ::testing::AssertionFailure()
               << "exit status " << result.status << " (signal " << result.signal << "), wanted "
               << status << "; stderr: " << result.err;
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
inline ::testing::AssertionResult failedWithLine(const Result& result, int status,
                                                 const std::string& line)
{
    const ::testing::AssertionResult oneLine = failedWithOneLine(result, status);
    if (!oneLine) {
        return oneLine;
    }
    if (result.err != line) {
        return ::testing::AssertionFailure()
               << "standard error is " << result.err << ", wanted " << line;
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult succeeded(const Result& result)
{
    if (!result.finished || !result.exited || result.status != 0) {
        return ::testing::AssertionFailure() << "exit status " << result.status << " (signal "
                                             << result.signal << "); stderr: " << result.err;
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

    // The fingerprint of the key in `keyFile` (a private key of mode 0600, or a public key in
    // either PEM form) as ssh-keygen computes it: SHA256:...
    static std::string sshFingerprint(const std::string& keyFile)
    {
        const std::string text = readFile(keyFile);
        rsaapi_test::PemKeyForm form = rsaapi_test::PemKeyForm::privateKey;
        if (text.find("-----BEGIN RSA PUBLIC KEY-----") != std::string::npos) {
            form = rsaapi_test::PemKeyForm::pkcs1PublicKey;
        } else if (text.find("-----BEGIN PUBLIC KEY-----") != std::string::npos) {
            form = rsaapi_test::PemKeyForm::subjectPublicKeyInfo;
        }
        return rsaapi_test::sshKeygenFingerprint(keyFile, form);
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
inline std::string fetchFailureRecord(unsigned long code)
{
    char hex[32];
    std::snprintf(hex, sizeof hex, "(0x%lx): ", code);
    return std::string(hex) + "FRAME_CMD_GET_RSAKEY error.";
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
            {"PKCS #1 with a passphrase", pkcs1Protected, "-----BEGIN RSA PRIVATE KEY-----", true},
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

    // Answers each of `entries` ({prompt, entry}) in turn, from the child's start: the first
    // prompt waited for among all the terminal showed (it may have come before this call), each
    // later one among what it showed after the entry before it was typed; asked again, a prompt
    // is answered again. False when a prompt did not show.
    static bool answerInTurn(ChildProcess& child,
                             const std::vector<std::pair<std::string, std::string>>& entries)
    {
        std::size_t from = 0;
        for (const auto& entry : entries) {
            if (!child.waitForTerminal(entry.first, seconds(30), from)) {
                ADD_FAILURE() << "no prompt " << entry.first;
                return false;
            }
            EXPECT_FALSE(child.terminalEchoes());
            from = child.terminalShown();
            child.type(entry.second + "\n");
        }
        return true;
    }
};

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

}  // namespace rsapw_test

#endif  // RSAAPI_TESTS_RSAPW_FIXTURE_H
