// rsapw, run as an unprivileged user waiting at its password prompt: no other process of that
// user may read or trace it, and it makes no core dump, seen from /proc.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include "support/child_process.h"
#include "support/proc_view.h"

namespace {

using rsaapi_test::ChildOptions;
using rsaapi_test::ChildProcess;

TEST(RsapwMemory, AtItsPasswordPromptItCannotBeReadOrDumped)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run rsapw as another user";
    }
    ChildOptions options;
    options.terminal = true;
    options.stdinIsTerminal = true;
    // No routes: nothing is asked of any key server.
    options.environment = {{"RSAAPI_ROUTES", ""}};
    // setpriv (util-linux) becomes the user, asks again for SIGKILL at the test's end, which
    // the change of user cleared, and execs rsapw in the same process.
    ChildProcess child({SETPRIV_PROGRAM, "--reuid=65534", "--regid=65534", "--clear-groups",
                        "--pdeathsig=KILL", "--", RSAPW_PROGRAM, "encrypt"},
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
