// The helper processes that tests start end with the test program that started them: a test
// program killed by CTest at its timeout leaves none of them running.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/channel_peer.h"
#include "support/child_process.h"
#include "support/keyd_process.h"
#include "support/parent_death.h"

namespace {

using rsaapi_test::ScratchDir;

constexpr std::chrono::seconds kBound{20};

// Waits, at most `bound`, for the child `pid` to end; true with its wait status when it did.
bool reapWithin(pid_t pid, std::chrono::milliseconds bound, int& waitStatus)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const pid_t done = ::waitpid(pid, &waitStatus, WNOHANG);
        if (done == pid) {
            return true;
        }
        if ((done < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Ends and reaps `pid` if it still runs.
void killAndReap(pid_t pid)
{
    ::kill(pid, SIGKILL);
    int waitStatus = 0;
    reapWithin(pid, kBound, waitStatus);
}

// A stand-in for a test program: a child that starts a helper with `start`, which returns the
// helper's pid (or -1), says that pid on `report`, and then waits to be killed.
[[noreturn]] void runStandInTest(const std::function<pid_t()>& start, int report)
{
    pid_t helper = -1;
    try {
        helper = start();
    } catch (...) {
    }
    (void)!::write(report, &helper, sizeof helper);
    for (;;) {
        ::pause();
    }
}

// Reads the helper's pid from the stand-in, at most `bound`; -1 when none came.
pid_t readHelper(int report)
{
    pollfd readable{report, POLLIN, 0};
    pid_t helper = -1;
    if (::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) <= 0 ||
        ::read(report, &helper, sizeof helper) != static_cast<ssize_t>(sizeof helper)) {
        return -1;
    }
    return helper;
}

TEST(ForkedHelpers, EndWhenTheTestProgramThatStartedThemIsKilled)
{
    // Orphans come to this process, so that it sees how each helper ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const ScratchDir dir;
    const std::string key = rsaapi_test::copyKey(dir, "key_1024_a.pem", "key.pem");
    const auto keydArguments = [&](const std::string& socket) {
        return std::vector<std::string>{"--key",       key,
                                        "--listen",    "unix:" + dir.file(socket),
                                        "--allow-uid", std::to_string(::getuid())};
    };
    const struct {
        const char* helper;
        std::function<pid_t()> start;
    } cases[] = {
        {"rsakeyd, started as a server (KeydProcess)",
         [&] {
             // Never destroyed: the stand-in test is killed with it running.
             auto* server = new rsaapi_test::KeydProcess(dir, keydArguments("keyd.sock"));
             return server->started() ? server->pid() : -1;
         }},
        {"a program started as a user runs it (ChildProcess)",
         [] {
             // A program that neither reads nor writes, so that only the signal can end it.
             auto* program = new rsaapi_test::ChildProcess({SLEEP_PROGRAM, "600"});
             return program->pid();
         }},
        {"a forked peer on a Unix socket (ChannelPeer)",
         [&] {
             auto* peer = new rsaapi_test::ChannelPeer(dir.file("peer.sock"), {});
             return peer->pid();
         }},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.helper);
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t parent = ::getpid();
        const pid_t test = ::fork();
        ASSERT_GE(test, 0);
        if (test == 0) {
            rsaapi_test::dieWithParent(parent);
            ::close(report[0]);
            runStandInTest(c.start, report[1]);
        }
        ::close(report[1]);
        const pid_t helper = readHelper(report[0]);
        ::close(report[0]);
        if (helper <= 0) {
            killAndReap(test);
            ADD_FAILURE() << "the helper did not start";
            continue;
        }

        ASSERT_EQ(::kill(test, SIGKILL), 0);
        int waitStatus = 0;
        ASSERT_TRUE(reapWithin(test, kBound, waitStatus));
        // The helper is this process's child now; it must be ended by the signal asked for, or,
        // when the test program was killed before the helper had asked for it, by its own check
        // of its parent (exit status 125).
        if (!reapWithin(helper, kBound, waitStatus)) {
            killAndReap(helper);
            ADD_FAILURE() << "the helper still ran " << kBound.count()
                          << " s after the test program that started it was killed";
            continue;
        }
        EXPECT_TRUE((WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == SIGKILL) ||
                    (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 125))
            << "the helper ended with wait status " << waitStatus
            << ", not by SIGKILL nor by finding its parent gone";
    }
}

// A child whose parent has already ended when it asks to be tied to it ends at once. It says so
// through a pipe, not its exit status, which valgrind replaces with its own in a child that ends
// with the test program's blocks still allocated.
TEST(ForkedHelpers, ChildWhoseParentIsAlreadyGoneEndsAtOnce)
{
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        ::close(report[0]);
        // The pid of a process that has ended by the time the grandchild asks.
        const pid_t gone = ::getpid();
        if (::fork() == 0) {
            // Waits, bounded, until the parent has ended and this child has come to the test.
            const auto deadline = std::chrono::steady_clock::now() + kBound;
            while (::getppid() == gone && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            rsaapi_test::dieWithParent(gone);
            const char wentOn = 'x';
            (void)!::write(report[1], &wentOn, 1);
            ::_exit(0);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    int waitStatus = 0;
    ASSERT_TRUE(reapWithin(middle, kBound, waitStatus));
    // The grandchild's end closes the pipe; a byte before that says it went on.
    pollfd readable{report[0], POLLIN, 0};
    const int ready =
        ::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(2 * kBound).count()));
    char byte = 0;
    const ssize_t count = ready > 0 ? ::read(report[0], &byte, 1) : -1;
    ::close(report[0]);
    EXPECT_EQ(count, 0) << (count > 0 ? "the child went on" : "the child did not end");
    // The grandchild, now this process's child (there is no other): reaped, also on failure.
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    pid_t done = 0;
    while (done == 0 && std::chrono::steady_clock::now() < deadline) {
        done = ::waitpid(-1, &waitStatus, WNOHANG);
        if (done == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_GT(done, 0) << "the grandchild was not reaped";
}

}  // namespace
