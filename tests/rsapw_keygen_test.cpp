// rsapw keygen: new key files, with and without a passphrase, checked with the openssl tool and
// read back by rsapw.
#include <gtest/gtest.h>

#include "support/rsapw_fixture.h"

namespace {

using namespace rsapw_test;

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
        EXPECT_EQ(result.err, std::string(c.bits) + " " + sshFingerprint(file) +
                                  " (RSA)\nprivate key: '" + file + "' (mode 0600)\npublic key: '" +
                                  file + ".pub' (mode 0644)\n");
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

TEST_F(Rsapw, KeygenWritesThePublicKeyBesideAndNeverReplacesEither)
{
    const std::string file = path("made.pem");
    const Result made = run({"keygen", "--bits", "2048", "--out", file});
    ASSERT_TRUE(succeeded(made));
    const Result spki = openssl({"pkey", "-in", file, "-pubout"});
    ASSERT_TRUE(succeeded(spki));
    EXPECT_EQ(readFile(file + ".pub"), spki.out);
    EXPECT_EQ(run({"key", "--fingerprint", "--key", file + ".pub"}).out,
              "2048 " + sshFingerprint(file) + " (RSA)\n");
    // Its public key encrypts for the private key.
    const std::string password = rsaapi_test::patternBytes(300, 7);
    const Result back = run({"decrypt", "--key", file}, encryptWith(file + ".pub", password));
    EXPECT_EQ(back.out, password);

    // A public key file in the way: neither file is made.
    const std::string second = path("second.pem");
    writeFile(second + ".pub", "keep me");
    EXPECT_TRUE(
        failedWithLine(run({"keygen", "--bits", "2048", "--out", second}), 1,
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
                               "name a new file" +
                                   hint));
    EXPECT_FALSE(exists("-.pub"));
}

// --- a passphrase for the new key ----------------------------------------------------------

// A key file protected with --passout: AES-256 PKCS #8, read back by the openssl tool with the
// passphrase and by every command of rsapw with --passin.
TEST_F(Rsapw, KeygenWithPassoutWritesAnAes256Pkcs8KeyThatEveryCommandReads)
{
    const std::string passFile = path("pass.txt");
    writeFile(passFile, kPassphrase + "\nnot this line\n");
    struct Case {
        const char* name;
        std::string shellLine;  // "$RSAPW" keygen ..., run in the scratch folder
    };
    const std::string fromFile = path("from-file.pem");
    const std::string fromDescriptor = path("from-fd.pem");
    const std::vector<Case> cases = {
        {"file", "exec \"$RSAPW\" keygen --bits 2048 --out '" + fromFile + "' --passout file:'" +
                     passFile + "'"},
        {"descriptor", "exec \"$RSAPW\" keygen --bits 2048 --out '" + fromDescriptor +
                           "' --passout fd:3 3<'" + passFile + "'"},
    };
    const std::vector<std::string> files = {fromFile, fromDescriptor};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string& file = files[i];
        const Result made = runShell(cases[i].shellLine);
        ASSERT_TRUE(succeeded(made));
        EXPECT_EQ(made.err, "2048 " + sshFingerprint(file + ".pub") + " (RSA)\nprivate key: '" +
                                file + "' (mode 0600, protected by the passphrase)\npublic key: '" +
                                file + ".pub' (mode 0644)\n");
        EXPECT_EQ(modeOf(file), 0600u);
        const std::string pem = readFile(file);
        EXPECT_EQ(pem.compare(0, 37, "-----BEGIN ENCRYPTED PRIVATE KEY-----"), 0) << pem;
        EXPECT_EQ(pem.find(kPassphrase), std::string::npos);

        // The openssl tool: AES-256-CBC under PBES2, opened with the passphrase only.
        const Result parsed = openssl({"asn1parse", "-in", file});
        EXPECT_NE(parsed.out.find("aes-256-cbc"), std::string::npos) << parsed.out;
        EXPECT_NE(parsed.out.find("PBES2"), std::string::npos) << parsed.out;
        const Result opened =
            openssl({"pkey", "-in", file, "-passin", "pass:" + kPassphrase, "-noout"});
        EXPECT_TRUE(succeeded(opened)) << opened.err;
        EXPECT_FALSE(succeeded(openssl({"pkey", "-in", file, "-passin", "pass:wrong", "-noout"})));

        // rsapw with --passin: the key, a round trip, and a reencrypt.
        const Result texts = run({"key", "--key", file, "--passin", "file:" + passFile});
        ASSERT_TRUE(succeeded(texts));
        EXPECT_EQ(texts.out.compare(0, 8, "modulus="), 0);
        const Result encrypted =
            run({"encrypt", "--key", file, "--passin", "file:" + passFile}, "a password\n");
        ASSERT_TRUE(succeeded(encrypted));
        const Result back =
            run({"decrypt", "--key", file, "--passin", "file:" + passFile}, encrypted.out);
        ASSERT_TRUE(succeeded(back));
        EXPECT_EQ(back.out, "a password");
        const Result moved =
            run({"reencrypt", "--key", file, "--passin", "file:" + passFile, "--to", file + ".pub"},
                encrypted.out);
        ASSERT_TRUE(succeeded(moved));
        EXPECT_EQ(run({"decrypt", "--key", file, "--passin", "file:" + passFile}, moved.out).out,
                  "a password");
        EXPECT_TRUE(failedWithLine(
            run({"key", "--key", file, "--passin", "file:" + path("none")}), 1,
            "cannot open passphrase file '" + path("none") + "': No such file or directory\n"));
    }
}

TEST_F(Rsapw, KeygenRefusesAPassphraseItCannotHave)
{
    const std::string emptyFile = path("empty.txt");
    writeFile(emptyFile, "\n");
    const std::string file = path("refused.pem");
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"--passout", "file:" + emptyFile},
         1,
         "the passphrase is empty: it would protect nothing (leave out --encrypt and --passout "
         "for a key file without one)\n"},
        {{"--passout", "file:" + path("missing.txt")},
         1,
         "cannot open passphrase file '" + path("missing.txt") + "': No such file or directory\n"},
        {{"--passout", "fd:9"}, 1, "cannot read descriptor 9: Bad file descriptor\n"},
        {{"--passout", "pass:" + kPassphrase},
         2,
         "--passout pass: would show the passphrase to every user of this machine; use "
         "file:PATH or fd:N (see rsapw keygen --help)\n"},
        // No terminal to type it on.
        {{"--encrypt"}, 1, "there is no terminal to read it from\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> arguments{"keygen", "--bits", "2048", "--out", file};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_TRUE(failedWithLine(run(arguments), c.status, c.line));
        EXPECT_FALSE(exists(file));
        EXPECT_FALSE(exists(file + ".pub"));
    }
}

}  // namespace
