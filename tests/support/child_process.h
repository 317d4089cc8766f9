// A program run as a user runs it, for tests: its own process and session, standard input,
// output and error as pipes (or a file), and optionally a new pseudo-terminal as its controlling
// terminal, on chosen standard streams. Every wait is bounded; the destructor kills and reaps a
// process still running, also when a test fails. One thread drives one ChildProcess.
#ifndef RSAAPI_TESTS_CHILD_PROCESS_H
#define RSAAPI_TESTS_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace rsaapi_test {

struct ChildOptions {
    // A new pseudo-terminal becomes the process's controlling terminal (what /dev/tty opens).
    // Without it the process has no terminal at all.
    bool terminal = false;
    // Which standard streams are that terminal; the others are pipes.
    bool stdinIsTerminal = false;
    bool stdoutIsTerminal = false;
    bool stderrIsTerminal = false;
    // With `terminal`, when set: the path of the job_leader program (tests/support), which
    // runs the program as a shell with job control runs a job, in the terminal's foreground
    // group below a leader that waits for it, so that Ctrl-Z stops it (the kernel ignores
    // stop signals sent to a group with no such parent). signal() and waitForStop() then
    // concern the program, and the exit status is the program's.
    std::string jobLeader;
    // When not empty, standard output goes to this file instead (such as /dev/full).
    std::string stdoutPath;
    // The process's umask, or -1 to keep the test's.
    int umask = -1;
    // Variables set in, and names removed from, the test's environment for the process.
    std::vector<std::pair<std::string, std::string>> environment;
    std::vector<std::string> unset;
};

class ChildProcess {
public:
    using Duration = std::chrono::milliseconds;

    // Starts `argv[0]` with the arguments; throws std::runtime_error when it cannot.
    ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Bytes for the standard input pipe, written as the process reads them; closeInput ends it.
    void writeInput(const std::string& bytes);
    void closeInput();

    // Types `keys` on the terminal (the process reads them as from a keyboard).
    void type(const std::string& keys);
    // Waits until the terminal has shown `text` since the start, or since its first `from`
    // bytes (true), or the process has ended or `limit` has passed (false).
    bool waitForTerminal(const std::string& text, Duration limit, std::size_t from = 0);
    // How many bytes the terminal has shown so far.
    std::size_t terminalShown();
    // With a jobLeader: waits until the program is stopped (true), or has ended or `limit` has
    // passed (false).
    bool waitForStop(Duration limit);
    // Whether the terminal echoes what is typed now.
    bool terminalEchoes() const;
    // Sends a signal to the process.
    void signal(int number);
    // The process's id while it runs; -1 once it has been reaped.
    pid_t pid() const { return m_pid; }

    struct Result {
        bool finished = false;  // false: still running at the limit, then killed
        bool exited = false;    // ended with an exit status (not by a signal)
        int status = -1;        // the exit status, when exited
        int signal = 0;         // the signal that ended it, when not exited
        std::string out;
        std::string err;
        std::string terminal;  // all the terminal showed
    };
    // Closes the input, waits for the process to end within `limit` (killing it otherwise) and
    // returns what it wrote.
    Result finish(Duration limit);

private:
    void pump(Duration wait);
    bool reap(bool block);

    void readReports();
    bool jobEnded() const;

    pid_t m_pid = -1;
    pid_t m_job = -1;    // with a jobLeader: the program, below the leader m_pid
    int m_reports = -1;  // with a jobLeader: its reports, the job's pid, then statuses
    std::string m_reportBytes;
    std::vector<int> m_jobStatuses;  // what the leader's waitpid told, oldest first
    std::size_t m_statusesSeen = 0;
    int m_input = -1;
    int m_output = -1;
    int m_error = -1;
    int m_master = -1;
    int m_slave = -1;  // kept open, so the terminal's settings can be read after the process
    std::string m_pendingInput;
    bool m_closeInput = false;
    Result m_result;
};

// Runs `argv` with `input` on standard input and no terminal; waits at most `limit`.
ChildProcess::Result runProgram(const std::vector<std::string>& argv, const std::string& input,
                                ChildOptions options = {},
                                ChildProcess::Duration limit = std::chrono::seconds(60));

}  // namespace rsaapi_test

#endif  // RSAAPI_TESTS_CHILD_PROCESS_H
