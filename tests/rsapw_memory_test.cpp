// rsapw, run as an unprivileged user waiting at its password prompt: no other process of that
// user may read or trace it, and it makes no core dump, seen from /proc; and run as that user
// under a lock limit, it warns once a run, before any prompt, when its secrets cannot be locked,
// and still works.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/keyd_process.h"
#include "support/proc_view.h"
#include "support/test_keys.h"

namespace {

using rsaapi_test::ChildOptions;
using rsaapi_test::ChildProcess;

// rsapw with `arguments` as the user 65534 under the lock limit `limit` (prlimit's value, soft
// and hard): prlimit (util-linux) sets the limit, then setpriv becomes the user, asks again for
// SIGKILL at the test's end, which the change of user cleared, and execs rsapw.
std::vector<std::string> asNobodyUnderLockLimit(const std::string& limit,
                                                const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{PRLIMIT_PROGRAM,  "--memlock=" + limit, "--",
                                  SETPRIV_PROGRAM,  "--reuid=65534",      "--regid=65534",
                                  "--clear-groups", "--pdeathsig=KILL",   "--",
                                  RSAPW_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

const char kLockWarning[] = "warning: cannot lock the memory of passwords and keys: ";

// A key file of the user 65534's own, mode 0600, in a folder that user may enter.
std::string nobodysKeyFile(const rsaapi_test::ScratchDir& dir)
{
    const std::string keyFile = dir.file("key.pem");
    rsaapi_test::writeFile(keyFile, rsaapi_test::readFile(rsaapi_test::dataPath("key_2048.pem")));
    EXPECT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    EXPECT_EQ(::chown(keyFile.c_str(), 65534, 65534), 0);
    return keyFile;
}

TEST(RsapwMemory, AtItsPasswordPromptItCannotBeReadOrDumped)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run rsapw as another user";
    }
    // A key file of the user's own, so that rsapw asks for the password at once; no routes, so
    // nothing is asked of any key server.
    const rsaapi_test::ScratchDir dir;
    const std::string keyFile = nobodysKeyFile(dir);
    ChildOptions options;
    options.terminal = true;
    options.stdinIsTerminal = true;
    options.environment = {{"RSAAPI_ROUTES", ""}};
    // setpriv (util-linux) becomes the user, asks again for SIGKILL at the test's end, which
    // the change of user cleared, and execs rsapw in the same process.
    ChildProcess child({SETPRIV_PROGRAM, "--reuid=65534", "--regid=65534", "--clear-groups",
                        "--pdeathsig=KILL", "--", RSAPW_PROGRAM, "encrypt", "--key", keyFile},
                       options);
    ASSERT_TRUE(child.waitForTerminal("Password: ", std::chrono::seconds(30)))
        << child.finish(std::chrono::seconds(1)).err;
    const pid_t pid = child.pid();
    EXPECT_EQ(rsaapi_test::statusField(pid, "Uid"), "65534 65534 65534 65534");
    EXPECT_EQ(rsaapi_test::procFileOwner(pid), 0)
        << "dumpable: other processes of the user may read or trace it";
    EXPECT_EQ(rsaapi_test::limitValues(pid, "Max core file size"), "0 0");
    child.signal(SIGKILL);
    const ChildProcess::Result result = child.finish(std::chrono::seconds(30));
    EXPECT_TRUE(result.finished);
}

// rsapw encrypts a password with a key file and decrypts it again, both times as the user 65534
// under the lock limit `limit` (prlimit's value, soft and hard): the password comes back, and
// each run wrote `warnings` warnings (0 or 1) on standard error and nothing else.
void expectRoundTripUnderLockLimit(const std::string& limit, int warnings)
{
    const rsaapi_test::ScratchDir dir;
    const std::string keyFile = nobodysKeyFile(dir);
    ChildOptions options;
    options.environment = {{"RSAAPI_ROUTES", ""}};
    const std::string password = "correct horse battery staple";
    const auto asUser = [&](const std::vector<std::string>& arguments) {
        return asNobodyUnderLockLimit(limit, arguments);
    };
    const ChildProcess::Result encrypted =
        rsaapi_test::runProgram(asUser({"encrypt", "--key", keyFile}), password + "\n", options);
    ASSERT_TRUE(encrypted.finished);
    ASSERT_TRUE(encrypted.exited && encrypted.status == 0) << encrypted.err;
    const ChildProcess::Result decrypted =
        rsaapi_test::runProgram(asUser({"decrypt", "--key", keyFile}), encrypted.out, options);
    ASSERT_TRUE(decrypted.finished);
    ASSERT_TRUE(decrypted.exited && decrypted.status == 0) << decrypted.err;
    EXPECT_EQ(decrypted.out, password);

    for (const std::string* err : {&encrypted.err, &decrypted.err}) {
        if (warnings == 0) {
            EXPECT_EQ(*err, "");
            continue;
        }
        EXPECT_EQ(rsaapi_test::occurrences(*err, "\n"), 1) << *err;
        EXPECT_EQ(err->rfind(kLockWarning + ("RLIMIT_MEMLOCK is " + limit + " bytes;"), 0), 0u)
            << *err;
    }
}

// Root may lock past any limit, an unprivileged user not. With no room to lock, the one warning
// of each run names the limit and its value, and the password still goes through the key file
// and back.
TEST(RsapwMemory, OverTheLockLimitItWarnsOnceARunAndStillRoundTrips)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run rsapw as another user";
    }
    expectRoundTripUnderLockLimit("0", 1);
}

// With room to lock (the test's own limit, which the user may keep), no warning.
TEST(RsapwMemory, WithRoomToLockItGivesNoWarning)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run rsapw as another user";
    }
    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &limit), 0);
    // A run locks a few pages a secret; a mebibyte is room for all of them.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1024 * 1024) {
        GTEST_SKIP() << "the test's own lock limit, " << limit.rlim_max
                     << " bytes, leaves no room to raise the user's";
    }
    expectRoundTripUnderLockLimit(
        limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max), 0);
}

// On a terminal, with the default key from a real key server (so that no key file is read
// first), the warning comes before the password's prompt, not inside the entry; the password
// typed twice is then encrypted.
TEST(RsapwMemory, OverTheLockLimitTheWarningComesBeforeThePasswordPrompt)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run rsapw and the server as another user";
    }
    // The user enters the scratch folder, reads the routes file there and owns a folder in it
    // with the server's key file and socket.
    const rsaapi_test::ScratchDir dir;
    const std::string home = dir.file("home");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    const std::string keyFile = home + "/key.pem";
    const std::string socket = home + "/keyd.sock";
    rsaapi_test::writeFile(keyFile, rsaapi_test::readFile(rsaapi_test::dataPath("key_2048.pem")));
    ASSERT_EQ(::chown(keyFile.c_str(), 65534, 65534), 0);
    const std::string routes = dir.file("routes");
    rsaapi_test::writeFile(routes, "3000.0 unix:" + socket + " timeout=5\n", 0644);
    rsaapi_test::KeydProcess server(
        dir, {"--key", keyFile, "--listen", "unix:" + socket, "--allow-uid", "65534"},
        rsaapi_test::KeydUser());
    ASSERT_TRUE(server.started()) << server.log();

    ChildOptions options;
    options.terminal = true;
    options.stdinIsTerminal = true;
    options.stderrIsTerminal = true;
    options.environment = {{"RSAAPI_ROUTES", routes}};
    ChildProcess child(asNobodyUnderLockLimit("0", {"encrypt"}), options);
    ASSERT_TRUE(child.waitForTerminal("Password: ", std::chrono::seconds(30)))
        << child.finish(std::chrono::seconds(1)).terminal;
    child.type("s3cret\n");
    ASSERT_TRUE(child.waitForTerminal("Password again: ", std::chrono::seconds(30)))
        << child.finish(std::chrono::seconds(1)).terminal;
    child.type("s3cret\n");
    const ChildProcess::Result result = child.finish(std::chrono::seconds(30));
    ASSERT_TRUE(result.finished);
    EXPECT_TRUE(result.exited && result.status == 0) << result.terminal;
    const std::string& shown = result.terminal;
    EXPECT_EQ(rsaapi_test::occurrences(shown, kLockWarning), 1) << shown;
    EXPECT_LT(shown.find(kLockWarning), shown.find("Password: ")) << shown;
    EXPECT_EQ(result.out.size(), 2u * 256 + 1) << "a 2048-bit key's text and a newline";
}

}  // namespace
