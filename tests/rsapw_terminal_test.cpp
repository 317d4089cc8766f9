// rsapw on a terminal: passwords and passphrases typed without echo, signals while one is
// asked, and what is refused to or shown on a terminal.
#include <gtest/gtest.h>

#include "support/rsapw_fixture.h"

namespace {

using namespace rsapw_test;

// --- the terminal -------------------------------------------------------------------------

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

// Two entries that differ are asked again, three times in all, as passwd does.
TEST_F(TerminalInput, TwoEntriesThatDifferFail)
{
    auto child = start({"encrypt", "--key", key});
    std::vector<std::pair<std::string, std::string>> entries;
    for (int attempt = 0; attempt < 3; ++attempt) {
        entries.emplace_back("Password: ", "one password");
        entries.emplace_back("Password again: ", "another password");
    }
    ASSERT_TRUE(answerInTurn(*child, entries));
    const Result result = child->finish(seconds(60));
    EXPECT_EQ(rsaapi_test::occurrences(result.terminal, "The two entries differ; try again."), 2)
        << result.terminal;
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
    EXPECT_TRUE(
        failedWithLine(refused->finish(seconds(60)), 1,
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

// --- passphrases and passwords typed twice ----------------------------------------------------

TEST_F(TerminalInput, KeygenEncryptAsksThePassphraseTwiceAndAgainWhileTheyDiffer)
{
    const std::string passphrase = "typed passphrase";
    const std::string file = path("typed.pem");
    auto child = start({"keygen", "--bits", "2048", "--out", file, "--encrypt"});
    const std::string prompt = "Passphrase for the new key file '" + file + "': ";
    ASSERT_TRUE(answerInTurn(*child, {{prompt, passphrase},
                                      {"Passphrase again: ", "not the same"},
                                      {prompt, passphrase},
                                      {"Passphrase again: ", passphrase}}));
    const Result result = child->finish(seconds(120));
    ASSERT_TRUE(succeeded(result));
    EXPECT_EQ(result.terminal.find(passphrase), std::string::npos) << result.terminal;
    EXPECT_EQ(rsaapi_test::occurrences(result.terminal, "The two entries differ; try again."), 1);
    EXPECT_TRUE(child->terminalEchoes());
    EXPECT_EQ(readFile(file).compare(0, 37, "-----BEGIN ENCRYPTED PRIVATE KEY-----"), 0);

    // The passphrase opens it, for the openssl tool and for rsapw.
    EXPECT_TRUE(
        succeeded(openssl({"pkey", "-in", file, "-passin", "pass:" + passphrase, "-noout"})));
    const std::string passFile = path("pass.txt");
    writeFile(passFile, passphrase + "\n");
    const Result fingerprint =
        run({"key", "--fingerprint", "--key", file, "--passin", "file:" + passFile});
    ASSERT_TRUE(succeeded(fingerprint));
    EXPECT_EQ(fingerprint.out, "2048 " + sshFingerprint(file + ".pub") + " (RSA)\n");
}

TEST_F(TerminalInput, KeygenEncryptFailsAfterThreePairsThatDifferOrAnEmptyOne)
{
    const std::string file = path("refused.pem");
    const std::string prompt = "Passphrase for the new key file '" + file + "': ";
    auto child = start({"keygen", "--bits", "2048", "--out", file, "--encrypt"});
    std::vector<std::pair<std::string, std::string>> entries;
    for (int attempt = 0; attempt < 3; ++attempt) {
        entries.emplace_back(prompt, "one");
        entries.emplace_back("Passphrase again: ", "two");
    }
    ASSERT_TRUE(answerInTurn(*child, entries));
    EXPECT_TRUE(failedWithLine(child->finish(seconds(60)), 1, "the two passphrases differ\n"));
    EXPECT_FALSE(exists(file));

    auto empty = start({"keygen", "--bits", "2048", "--out", file, "--encrypt"});
    ASSERT_TRUE(answerInTurn(*empty, {{prompt, ""}}));
    EXPECT_TRUE(failedWithLine(empty->finish(seconds(60)), 1,
                               "the passphrase is empty: it would protect nothing (leave out "
                               "--encrypt and --passout for a key file without one)\n"));
    EXPECT_FALSE(exists(file));
    EXPECT_FALSE(exists(file + ".pub"));
}

TEST_F(TerminalInput, PasswordThatDiffersOnceIsAskedAgain)
{
    const std::string password = "second try";
    auto child = start({"encrypt", "--key", key});
    ASSERT_TRUE(answerInTurn(*child, {{"Password: ", "first try"},
                                      {"Password again: ", "frist try"},
                                      {"Password: ", password},
                                      {"Password again: ", password}}));
    const Result result = child->finish(seconds(60));
    ASSERT_TRUE(succeeded(result));
    EXPECT_EQ(result.terminal.find(password), std::string::npos) << result.terminal;
    const Result back = run({"decrypt", "--key", key}, result.out);
    ASSERT_TRUE(succeeded(back));
    EXPECT_EQ(back.out, password);
}

}  // namespace
