// rsapw encrypt and decrypt: ciphertext checked against the library and the openssl tool, with
// key files and with the default key from a real rsakeyd; which failure is named first.
#include <gtest/gtest.h>

#include "support/rsapw_fixture.h"

namespace {

using namespace rsapw_test;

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
    ASSERT_TRUE(succeeded(openssl(
        {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", otherKey})));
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
    };
    for (const std::string& input : damaged) {
        SCOPED_TRACE(input.size());
        const Result result = run({"decrypt", "--key", key}, input);
        EXPECT_TRUE(failedWithLine(result, 1, kDecryptionFailed));
    }
    // Text that is not hexadecimal is no ciphertext at all: its line names where.
    const std::vector<std::pair<std::string, std::string>> notHex = {
        {"g" + text.substr(1), "line 1, column 1 of standard input"},
        {spaced, "line 1, column " + std::to_string(kBlock + 1) + " of standard input"},
        {"zz", "line 1, column 1 of standard input"},
        {"\n\n  00zz\n", "line 3, column 5 of standard input"},
    };
    for (const auto& c : notHex) {
        SCOPED_TRACE(c.second);
        EXPECT_TRUE(failedWithLine(run({"decrypt", "--key", key}, c.first), 1,
                                   "the ciphertext is not hexadecimal (" + c.second + ")\n"));
    }
    EXPECT_TRUE(failedWithLine(run({"decrypt", "--key", key, " 0a1-"}), 1,
                               "the ciphertext is not hexadecimal (column 5 of the argument)\n"));

    const Result none = run({"decrypt", "--key", key}, " \n\t");
    EXPECT_TRUE(
        failedWithLine(none, 1, "no ciphertext: give it as the argument or on standard input\n"));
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
    const std::string noServer = noDefaultKey(
        "kCannotConnect: " +
        std::string(exists(socket) ? "Connection refused" : "No such file or directory"));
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
    EXPECT_NE(verbose.err.find(fetchFailureRecord(CAsnPhyCmd::kNotAllowed)), std::string::npos)
        << verbose.err;
    EXPECT_TRUE(server.awaitLog("refused: peer not allowed", seconds(10), 3)) << server.log();
    EXPECT_EQ(rsaapi_test::occurrences(server.log(), "key sent"), 0);
}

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
         "tls:127.0.0.1:1 (routes file " + file +
             " line 1): kTlsFilesUnusable: cannot use the "
             "authority file '" +
             authority + "': No such file or directory"},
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

// --- which failure is named first ----------------------------------------------------------

// A problem with the key (its file, or the default key) is named before anything about the text,
// whatever the text; with a good key, the text's own problem.
TEST_F(PublicKeys, TheKeysProblemIsNamedBeforeTheTextsProblem)
{
    const std::string good = encryptWith(key, "pw");
    std::string damaged = good;
    damaged[20] = damaged[20] == '0' ? '1' : '0';
    const std::string notAKey = path("not-a-key.pem");
    writeFile(notAKey, "not a key\n");
    ::chmod(notAKey.c_str(), 0600);
    const std::string missing = path("missing.pem");

    struct Text {
        const char* name;
        std::string input;
        std::string line;  // with a good key
    };
    const std::vector<Text> texts = {
        {"not hexadecimal", "00zz\n",
         "the ciphertext is not hexadecimal (line 1, column 3 of standard input)\n"},
        {"empty", " \n", "no ciphertext: give it as the argument or on standard input\n"},
        {"damaged", damaged, kDecryptionFailed},
        {"good", good, ""},
    };
    struct KeyCase {
        const char* name;
        std::vector<std::string> arguments;
        std::string line;  // empty: a good key
    };
    const std::vector<KeyCase> keys = {
        {"missing file",
         {"--key", missing},
         "cannot open key file '" + missing + "': No such file or directory\n"},
        {"no key",
         {"--key", notAKey},
         "key file '" + notAKey + "' holds no PEM private or public key\n"},
        {"a public key",
         {"--key", spki},
         "decryption needs the private key; key file '" + spki + "' holds only the public key\n"},
        {"no default key",
         {},
         "cannot get the default key: routes file " + routes + ": kRoutesMissing: no such file\n"},
        {"good", {"--key", key}, ""},
    };
    for (const KeyCase& k : keys) {
        for (const Text& t : texts) {
            SCOPED_TRACE(std::string(k.name) + ", " + t.name);
            std::vector<std::string> arguments{"decrypt"};
            arguments.insert(arguments.end(), k.arguments.begin(), k.arguments.end());
            const Result result = run(arguments, t.input);
            const std::string& line = k.line.empty() ? t.line : k.line;
            if (line.empty()) {
                ASSERT_TRUE(succeeded(result));
                EXPECT_EQ(result.out, "pw");
                continue;
            }
            EXPECT_TRUE(failedWithLine(result, 1, line));
        }
    }
}

}  // namespace
