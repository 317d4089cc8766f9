// rsapw key: a key file's texts and fingerprint in every format a key file has, passphrases
// from files and descriptors, and the fingerprint of the key a real rsakeyd serves.
#include <gtest/gtest.h>

#include "key_server.h"
#include "support/fake_key_server.h"
#include "support/rsapw_fixture.h"

namespace {

using namespace rsapw_test;

// --- key files ----------------------------------------------------------------------------

TEST_F(Rsapw, KeyPrintsTheThreeTexts)
{
    const Result all = run({"key", "--key", key});
    ASSERT_TRUE(succeeded(all));
    EXPECT_EQ(all.out, keyLines(keyTexts));
    EXPECT_EQ(all.err, "warning: the privateExponent text is the private key; keep it secret\n");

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
    ASSERT_TRUE(succeeded(openssl(
        {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ec})));
    const std::string ecPublic = path("ec-public.pem");
    ASSERT_TRUE(succeeded(openssl({"pkey", "-in", ec, "-pubout", "-out", ecPublic})));
    const std::string garbagePublic = path("garbage-public.pem");
    writeFile(garbagePublic,
              "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n");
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

TEST_F(KeyFormats, EveryFormatGivesTheSameKey)
{
    for (const Format& format : formats()) {
        SCOPED_TRACE(format.name);
        const Result result =
            format.protectedFile
                ? runTypingPassphrase({"key", "--key", format.file}, "", kPassphrase)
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
        EXPECT_TRUE(
            failedWithLine(wrong, 1, "wrong passphrase for key file '" + format.file + "'\n"));

        // No terminal to ask on.
        EXPECT_TRUE(failedWithLine(run({"key", "--key", format.file}), 1,
                                   "key file '" + format.file +
                                       "' needs its passphrase, but there is no terminal to "
                                       "read it from\n"));
    }
}

TEST_F(PublicKeys, DecryptAndReencryptNeedThePrivateKey)
{
    const std::string text = encryptWith(key, "pw");
    for (const std::string& file : {spki, pkcs1}) {
        SCOPED_TRACE(file);
        const std::string line =
            "decryption needs the private key; key file '" + file + "' holds only the public key\n";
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
    const std::string expected = "2048 " + sshFingerprint(key) + " (RSA)\n";
    for (const std::string& file : {key, spki, pkcs1}) {
        SCOPED_TRACE(file);
        const Result result = run({"key", "--fingerprint", "--key", file});
        ASSERT_TRUE(succeeded(result));
        EXPECT_EQ(result.out, "2048 " + sshFingerprint(file) + " (RSA)\n");
        EXPECT_EQ(result.out, expected);
        EXPECT_EQ(result.err, "");
    }
    // Another key, another fingerprint.
    const std::string other = copyKey("key_1024_a.pem", 0600);
    const Result result = run({"key", "--fingerprint", "--key", other});
    ASSERT_TRUE(succeeded(result));
    EXPECT_EQ(result.out, "1024 " + sshFingerprint(other) + " (RSA)\n");
    EXPECT_TRUE(failedWithOneLine(run({"key", "--fingerprint", "--public", "--key", key}), 2));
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
        const Result fromFile = run({"key", "--key", format.file, "--passin", "file:" + passFile});
        ASSERT_TRUE(succeeded(fromFile));
        EXPECT_EQ(fromFile.out, keyLines(keyTexts));

        const Result fromDescriptor = runShell("exec \"$RSAPW\" decrypt --key '" + format.file +
                                               "' --passin fd:3 " + text + " 3<'" + passFile + "'");
        ASSERT_TRUE(succeeded(fromDescriptor));
        EXPECT_EQ(fromDescriptor.out, "pw");

        // A pipe as the descriptor, and the password on standard input.
        const Result encrypted =
            runShell("{ printf '%s\\n' '" + kPassphrase + "' | \"$RSAPW\" encrypt --key '" +
                         format.file + "' --passin fd:4 4<&0 0<&3; } 3<&0",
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
        {{"--passin", "file:" + wrongFile},
         1,
         "wrong passphrase for key file '" + protectedKey + "'\n"},
        {{"--passin", "file:" + emptyFile}, 1, "passphrase file '" + emptyFile + "' is empty\n"},
        {{"--passin", "file:" + path("missing.txt")},
         1,
         "cannot open passphrase file '" + path("missing.txt") + "': No such file or directory\n"},
        {{"--passin", "fd:9"}, 1, "cannot read descriptor 9: Bad file descriptor\n"},
        {{"--passin", "pass:" + kPassphrase},
         2,
         "--passin pass: would show the passphrase to every user of this machine; use "
         "file:PATH or fd:N" +
             hint},
        {{"--passin", "env:RSAPW_PASS"},
         2,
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

// --- the default key, rotated --------------------------------------------------------------

TEST_F(RsapwWithKeyServer, ServerRecordsNameTheFingerprintOfTheKeyItServes)
{
    rsaapi_test::KeydProcess server(serverDir, serverArguments());
    ASSERT_TRUE(server.started()) << server.log();
    EXPECT_NE(server.log().find("with a 2048-bit RSA key " + sshFingerprint(key) + "; "),
              std::string::npos)
        << server.log();

    const std::string next = copyKey("key_1024_b.pem", 0600);
    writeFile(key, readFile(next));
    server.signal(SIGHUP);
    EXPECT_TRUE(server.awaitLog(
        "reloaded the key file on SIGHUP: a 1024-bit RSA key " + sshFingerprint(next), seconds(30)))
        << server.log();
}

// --- the key the key server serves -------------------------------------------------------------

TEST_F(RsapwWithKeyServer, FingerprintWithoutAKeyFileIsTheServedKeysAndItsRoute)
{
    rsaapi_test::KeydProcess server(serverDir, serverArguments());
    ASSERT_TRUE(server.started()) << server.log();
    const Result result = run({"key", "--fingerprint"});
    ASSERT_TRUE(succeeded(result));
    EXPECT_EQ(result.out, "2048 " + sshFingerprint(key) + " (RSA)\nroute: unix:" + socket +
                              " (routes file " + routes + " line 1)\n");
    EXPECT_EQ(result.err, "");
    // Never the key: none of its texts, in any case.
    for (const std::string& text : {keyTexts.modulus, keyTexts.privateExponent}) {
        EXPECT_EQ(result.out.find(text.substr(0, 32)), std::string::npos);
        EXPECT_EQ(result.out.find(upperCase(text.substr(0, 32))), std::string::npos);
    }
    EXPECT_TRUE(server.awaitLog("key sent", seconds(10))) << server.log();
}

TEST_F(RsapwWithKeyServer, FingerprintNamesTheRouteThatAnsweredAfterOneThatFailed)
{
    rsaapi_test::KeydProcess server(serverDir, serverArguments());
    ASSERT_TRUE(server.started()) << server.log();
    const std::string missing = serverDir.file("missing.sock");
    writeFile(routes, "# a server that is gone, then this one\n3000.0 unix:" + missing +
                          "\n3000.0 unix:" + socket + " timeout=5\n");
    const Result result = run({"key", "--fingerprint"});
    ASSERT_TRUE(succeeded(result));
    EXPECT_EQ(result.out, "2048 " + sshFingerprint(key) + " (RSA)\nroute: unix:" + socket +
                              " (routes file " + routes + " line 3)\n");
}

TEST_F(RsapwWithKeyServer, FingerprintWithoutAKeyFileFailsWithTheChannelsCode)
{
    const std::string noServer = noDefaultKey("kCannotConnect: No such file or directory");
    EXPECT_TRUE(failedWithLine(run({"key", "--fingerprint"}), 1, noServer));

    rsaapi_test::KeydProcess server(serverDir, serverArguments(::getuid() + 1));
    ASSERT_TRUE(server.started()) << server.log();
    EXPECT_TRUE(failedWithLine(run({"key", "--fingerprint"}), 1,
                               noDefaultKey("kNotAllowed: the server refused this process")));
    EXPECT_TRUE(server.awaitLog("refused: peer not allowed", seconds(10))) << server.log();
    EXPECT_EQ(rsaapi_test::occurrences(server.log(), "key sent"), 0);

    // No routes file at all.
    ::unlink(routes.c_str());
    EXPECT_TRUE(failedWithLine(run({"key", "--fingerprint"}), 1,
                               "cannot get the default key: routes file " + routes +
                                   ": kRoutesMissing: no such file\n"));
}

// The request itself, through an in-process handler of the channel: the library's command and
// target; and, with no witness (a platform's own channel), Exec's code and no route.
TEST(DefaultKeyRequest, WithoutAWitnessItReportsExecsCodeAndLeavesTheRouteToTheChannel)
{
    const RsaKey served = rsaapi_test::loadKey("key_1024_a.pem");
    {
        rsaapi_test::FakeKeyServer server(served, {0});
        const rsapw::ServedKey answer = rsapw::requestDefaultKey(nullptr);
        EXPECT_EQ(answer.code, 0u);
        EXPECT_EQ(answer.bits, 1024);
        EXPECT_EQ(answer.fingerprint, keyFileFingerprint(rsaapi_test::dataPath("key_1024_a.pem")));
        EXPECT_EQ(answer.route, "");
        const auto arguments = server.lastArguments();
        EXPECT_EQ(arguments.command, rsapw::kGetRsaKeyCommand);
        EXPECT_EQ(arguments.target.processType, 3000);
        EXPECT_EQ(arguments.target.instance, 0);
        EXPECT_EQ(arguments.timeoutSeconds, rsapw::kRequestTimeoutSeconds);
    }
    {
        rsaapi_test::FakeKeyServer server(served, {CAsnPhyCmd::kNotAllowed});
        const rsapw::ServedKey answer = rsapw::requestDefaultKey(nullptr);
        EXPECT_EQ(answer.code, CAsnPhyCmd::kNotAllowed);
        EXPECT_EQ(answer.fingerprint, "");
        EXPECT_EQ(rsapw::defaultKeyFailureLine(nullptr, answer.code),
                  "cannot get the default key: the channel's code 0xFFFF000A; the route is the "
                  "platform's channel's to show");
    }
    // An answer whose key is no RSA key fails as such, and shows nothing of it.
    rsaapi_test::FakeKeyServer broken([](asn_security::AsnGetRsaKeyRsp&) {}, {0});
    try {
        rsapw::requestDefaultKey(nullptr);
        ADD_FAILURE() << "an answer without a key was taken";
    } catch (const std::exception& failure) {
        EXPECT_STREQ(failure.what(),
                     "cannot get the default key: the key server's answer holds no usable key");
    }
}

}  // namespace
