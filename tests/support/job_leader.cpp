// job_leader REPORT_FD PROGRAM [ARGUMENT...]: runs PROGRAM as a shell with job control runs a
// job, for tests of programs that Ctrl-Z must stop. Started as the leader of a new session
// whose controlling terminal is a test's pseudo-terminal (tests/support/child_process), it
// starts PROGRAM in a process group of its own, makes that group the terminal's foreground
// group and stays its parent, so that the group is not orphaned and stop signals stop it.
// On REPORT_FD it writes the job's pid, then each status waitpid gives for it (stopped,
// continued, ended), as ints; it ends with the job's exit status, or 128 + its signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "support/parent_death.h"

namespace {

void report(int fd, int value)
{
    while (::write(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

// In the job after fork: its own group in the terminal's foreground, then PROGRAM.
[[noreturn]] void startJob(pid_t leader, int reports, char** argv)
{
    // The job ends with its leader, as the leader ends with the test.
    rsaapi_test::dieWithParent(leader);
    ::setpgid(0, 0);
    // SIGTTOU is held meanwhile, as a shell holds it: the group is not yet in the foreground.
    sigset_t holdTtou;
    sigset_t previous;
    sigemptyset(&holdTtou);
    sigaddset(&holdTtou, SIGTTOU);
    ::sigprocmask(SIG_BLOCK, &holdTtou, &previous);
    const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || ::tcsetpgrp(terminal, ::getpid()) != 0) {
        std::perror("job_leader: the job cannot have the terminal");
        ::_exit(126);
    }
    ::close(terminal);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    ::close(reports);
    ::execv(argv[0], argv);
    std::perror("job_leader: cannot start the program");
    ::_exit(127);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fputs("usage: job_leader REPORT_FD PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    const int reports = std::atoi(argv[1]);
    const pid_t leader = ::getpid();
    const pid_t job = ::fork();
    if (job < 0) {
        std::perror("job_leader: fork");
        return 126;
    }
    if (job == 0) {
        startJob(leader, reports, argv + 2);
    }
    ::setpgid(job, job);
    // The job's standard streams are its own: the test sees them end when the job ends.
    for (int fd = 0; fd <= 2; ++fd) {
        ::close(fd);
    }
    report(reports, static_cast<int>(job));
    for (;;) {
        int status = 0;
        if (::waitpid(job, &status, WUNTRACED | WCONTINUED) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 126;
        }
        report(reports, status);
        if (WIFEXITED(status)) {
            return WEXITSTATUS(status);
        }
        if (WIFSIGNALED(status)) {
            return 128 + WTERMSIG(status);
        }
    }
}
