// rsapw, run as an unprivileged user waiting at its password prompt: no other process of that
// user may read or trace it, and it makes no core dump, seen from /proc.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include "support/child_process.h"
#include "support/keyd_process.h"
#include "support/proc_view.h"
#include "support/test_keys.h"

namespace {

using rsaapi_test::ChildOptions;
using rsaapi_test::ChildProcess;

TEST(RsapwMemory, AtItsPasswordPromptItCannotBeReadOrDumped)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run rsapw as another user";
    }
    // A key file of the user's own, in a folder the user may enter, so that rsapw asks for the
    // password at once; no routes, so nothing is asked of any key server.
    const rsaapi_test::ScratchDir dir;
    const std::string keyFile = dir.file("key.pem");
    rsaapi_test::writeFile(keyFile, rsaapi_test::readFile(rsaapi_test::dataPath("key_2048.pem")));
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(::chown(keyFile.c_str(), 65534, 65534), 0);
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

}  // namespace
