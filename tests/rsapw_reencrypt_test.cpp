// rsapw reencrypt: stored texts moved to a new key, all or nothing, and the rotation of a real
// rsakeyd's key.
#include <gtest/gtest.h>

#include "support/rsapw_fixture.h"

namespace {

using namespace rsapw_test;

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
            EXPECT_TRUE(
                failedWithLine(run({"decrypt", "--key", key}, lines[i]), 1, kDecryptionFailed));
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
        {good + "not hex\n" + damaged, "line 2: the ciphertext is not hexadecimal (column 1)\n"},
        {good + "  00x\n" + good, "line 2: the ciphertext is not hexadecimal (column 5)\n"},
        {good + good + encryptWith(newKey, "of the new key"), "line 3: " + kDecryptionFailed},
        {good + good.substr(0, 100), "line 2: " + kDecryptionFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_TRUE(
            failedWithLine(run({"reencrypt", "--key", key, "--to", newKey}, c.input), 1, c.line));
    }
    EXPECT_TRUE(failedWithOneLine(run({"reencrypt", "--key", key}, good), 2)) << "--to is needed";
    EXPECT_TRUE(
        failedWithOneLine(run({"reencrypt", "--key", key, "--to", path("none.pem")}, good), 1));
    // No input, no output.
    const Result empty = run({"reencrypt", "--key", key, "--to", newKey}, "");
    ASSERT_TRUE(succeeded(empty));
    EXPECT_EQ(empty.out, "");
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
    ASSERT_TRUE(server.awaitLog(
        "reloaded the key file on SIGHUP: a 2048-bit RSA key " + sshFingerprint(next), seconds(30)))
        << server.log();
    const std::string first = moved.out.substr(0, moved.out.find('\n') + 1);
    const Result back = run({"decrypt"}, first);
    ASSERT_TRUE(succeeded(back));
    EXPECT_EQ(back.out, password);
    const Result second =
        run({"decrypt"}, moved.out.substr(moved.out.rfind('\n', moved.out.size() - 2) + 1));
    EXPECT_EQ(second.out, "second");
    // The old texts no longer open with the default key.
    EXPECT_TRUE(failedWithLine(run({"decrypt"}, stored.substr(0, stored.find('\n') + 1)), 1,
                               kDecryptionFailed));
}

// --- when no line decrypts ----------------------------------------------------------------

// Every line failing is most often the wrong key: the line says so and names the key's
// fingerprint; one failing line among good ones is named as before.
TEST_F(RsapwWithKeyServer, WhenEveryLineFailsTheLineNamesTheKeyTried)
{
    const std::string other = copyKey("key_1024_a.pem", 0600);
    std::string stored;
    for (int i = 0; i < 21; ++i) {
        stored += encryptWith(other, "password " + std::to_string(i));
        if (i == 10) {
            stored += "\n";  // an empty line is no text, and does not count
        }
    }
    const std::string next = copyKey("key_1024_b.pem", 0600);
    EXPECT_TRUE(failedWithLine(run({"reencrypt", "--key", key, "--to", next}, stored), 1,
                               "all 21 lines fail: are they texts of the key --key names, " +
                                   sshFingerprint(key) + "?\n"));

    rsaapi_test::KeydProcess server(serverDir, serverArguments());
    ASSERT_TRUE(server.started()) << server.log();
    EXPECT_TRUE(failedWithLine(run({"reencrypt", "--to", next}, stored), 1,
                               "all 21 lines fail: are they texts of the default key the key "
                               "server serves, " +
                                   sshFingerprint(key) + "?\n"));

    // One good line among them: the first failing line, as ever.
    const std::string mixed = encryptWith(key, "good") + stored;
    EXPECT_TRUE(
        failedWithLine(run({"reencrypt", "--to", next}, mixed), 1, "line 2: " + kDecryptionFailed));
    // A single text that fails is told by its line.
    EXPECT_TRUE(
        failedWithLine(run({"reencrypt", "--key", key, "--to", next}, encryptWith(other, "one")), 1,
                       "line 1: " + kDecryptionFailed));
}

}  // namespace
