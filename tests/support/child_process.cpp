/*
 * Starts a program in a session of its own and collects what it writes, all from one thread. The
 * constructor forks and execs, then keeps the parent's pipe ends non-blocking. pump() moves
 * waiting input out and output, terminal text and the job leader's reports in. The waiting methods
 * repeat short pumps against a deadline, so the program does not stall on a full pipe while the
 * test waits for it. reap() collects the exit status and sets m_pid to -1, which the other methods
 * take as a process that is gone.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/parent_death.h"

extern char** environ;

namespace rsaapi_test {
namespace {

// The -1 left behind marks the descriptor as closed: a second call does nothing, and a number the
// system has since given to another file is not closed by mistake.
void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

void setNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what is there without waiting; closes `fd` at its end (EOF, or EIO on a terminal whose
// other side is gone).
void drain(int& fd, std::string& into)
{
    char buffer[4096];
    // Ends only at "nothing there now" or at the end of the stream, so `fd` must be non-blocking:
    // on a blocking one the read after the last byte would wait.
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            into.append(buffer, static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        // End of file and real errors both come here. The caller's member becomes -1, which also
        // keeps it out of the next poll.
        closeFd(fd);
        return;
    }
}

// In the child after fork: only async-signal-safe calls, then exec; never returns.
[[noreturn]] void startChild(pid_t parent, const std::vector<char*>& argv,
                             const std::vector<char*>& environment, const ChildOptions& options,
                             int input[2], int output[2], int error[2], int slave, int reports)
{
    dieWithParent(parent);
    ::setsid();
    // Only a session leader without a controlling terminal can take one this way, so setsid has to
    // come first.
    if (slave >= 0) {
        ::ioctl(slave, TIOCSCTTY, 0);
    }
    // A stream asked to be the terminal falls back to its pipe when no terminal was made.
    const int in = options.stdinIsTerminal && slave >= 0 ? slave : input[0];
    int out = options.stdoutIsTerminal && slave >= 0 ? slave : output[1];
    const int err = options.stderrIsTerminal && slave >= 0 ? slave : error[1];
    // The file wins over stdoutIsTerminal. The output pipe then has no writer left, and the parent
    // reads its end at once.
    if (!options.stdoutPath.empty()) {
        out = ::open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0) {
            ::_exit(126);
        }
    }
    // The pipes were made close-on-exec; their duplicates on 0, 1 and 2 are not, so they outlive
    // execve.
    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(err, STDERR_FILENO) < 0) {
        ::_exit(126);
    }
    // Nothing else of the test's leaks into the program (the job leader keeps its reports).
    for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) {
        if (fd != reports) {
            ::close(fd);
        }
    }
    // This end was made close-on-exec too. The flag is cleared so that the leader still has the
    // descriptor whose number it got as an argument.
    if (reports >= 0) {
        ::fcntl(reports, F_SETFD, 0);
    }
    // 0 is a valid umask, so only a negative value means "keep the test's".
    if (options.umask >= 0) {
        ::umask(static_cast<mode_t>(options.umask));
    }
    // Signals as a shell leaves them for a program it starts.
    for (int number :
         {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU}) {
        ::signal(number, SIG_DFL);
    }
    // execve passes on both the ignored signals and the blocked mask. Without these resets the
    // program would start with SIGPIPE ignored, as the constructor sets it in the test.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), environment.data());
    ::_exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options)
{
    if (argv.empty()) {
        throw std::invalid_argument("no program");
    }
    // A reader that is gone is a failed write here, not the end of the test program.
    ::signal(SIGPIPE, SIG_IGN);

    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    int error[2] = {-1, -1};
    // Close-on-exec from the start keeps these ends out of other programs the test starts. A write
    // end held elsewhere would hold back the end of file.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 ||
        ::pipe2(error, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (options.terminal) {
        if (::openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
        ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
        ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    }
    int reports[2] = {-1, -1};
    // Without a terminal a jobLeader has no effect: `reports` stays -1 and the program is started
    // directly.
    if (options.terminal && !options.jobLeader.empty() && ::pipe2(reports, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }

    // Everything the child needs is made before fork.
    std::vector<std::string> arguments = argv;
    // With leader "/bin/l" and write end 9, {"prog", "-x"} becomes {"/bin/l", "9", "prog", "-x"}.
    if (reports[1] >= 0) {
        arguments.insert(arguments.begin(), {options.jobLeader, std::to_string(reports[1])});
    }
    // These pointers lead into the strings of `arguments`, which must not change from here until
    // the child has called execve.
    std::vector<char*> pointers;
    for (std::string& argument : arguments) {
        pointers.push_back(&argument[0]);
    }
    pointers.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string entry = *variable;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& unset : options.unset) {
            replaced = replaced || unset == name;
        }
        // A variable that is set anew is dropped from the inherited ones first, so its name
        // appears once. A name both unset and set ends up set.
        for (const auto& set : options.environment) {
            replaced = replaced || set.first == name;
        }
        if (!replaced) {
            environment.push_back(entry);
        }
    }
    for (const auto& set : options.environment) {
        environment.push_back(set.first + "=" + set.second);
    }
    std::vector<char*> environmentPointers;
    for (std::string& entry : environment) {
        environmentPointers.push_back(&entry[0]);
    }
    environmentPointers.push_back(nullptr);

    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
        if (reports[0] >= 0) {
            ::close(reports[0]);
        }
        startChild(parent, pointers, environmentPointers, options, input, output, error, m_slave,
                   reports[1]);
    }
    if (m_pid < 0) {
        throw std::runtime_error("fork failed");
    }
    ::close(input[0]);
    ::close(output[1]);
    ::close(error[1]);
    // With this process's copies of the child's ends closed, the output pipes end when their last
    // writer is gone.
    m_input = input[1];
    m_output = output[0];
    m_error = error[0];
    setNonBlocking(m_input);
    setNonBlocking(m_output);
    setNonBlocking(m_error);
    if (m_master >= 0) {
        setNonBlocking(m_master);
    }
    if (reports[0] >= 0) {
        ::close(reports[1]);
        m_reports = reports[0];
        setNonBlocking(m_reports);
        // The job's pid comes first, at once: the leader writes it before anything else.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Also ends when the leader goes without a report: m_reports is then closed and m_job
        // stays -1.
        while (m_job < 0 && m_reports >= 0 && std::chrono::steady_clock::now() < deadline) {
            pump(Duration(20));
        }
    }
}

ChildProcess::~ChildProcess()
{
    if (m_pid > 0) {
        // The job first, while its leader (not yet reaped) has not told of its end: its pid
        // is still the job's.
        pump(Duration(0));
        if (m_job > 0 && !jobEnded()) {
            ::kill(m_job, SIGKILL);
        }
        ::kill(m_pid, SIGKILL);
        reap(true);
    }
    closeFd(m_input);
    closeFd(m_output);
    closeFd(m_error);
    closeFd(m_master);
    closeFd(m_slave);
    closeFd(m_reports);
}

void ChildProcess::writeInput(const std::string& bytes)
{
    // What the pipe does not take now stays pending for later pumps, so input larger than the
    // pipe's buffer cannot block the test.
    m_pendingInput += bytes;
    pump(Duration(0));
}

void ChildProcess::closeInput()
{
    // Only a request: pump() closes the pipe once the pending bytes are written.
    m_closeInput = true;
    pump(Duration(0));
}

void ChildProcess::type(const std::string& keys)
{
    std::size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done < keys.size() && std::chrono::steady_clock::now() < deadline) {
        const ssize_t count = ::write(m_master, keys.data() + done, keys.size() - done);
        if (count > 0) {
            done += static_cast<std::size_t>(count);
        } else {
            // The terminal takes no more for now. Pumping reads its echo and output, so the
            // process can go on and read the keys.
            pump(Duration(10));
        }
    }
}

bool ChildProcess::waitForTerminal(const std::string& text, Duration limit, std::size_t from)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Passing a count taken with terminalShown() as `from` leaves out text that was shown before
    // an action.
    const auto shown = [&] {
        return m_result.terminal.size() >= from &&
               m_result.terminal.find(text, from) != std::string::npos;
    };
    for (;;) {
        if (shown()) {
            return true;
        }
        // The process may have written between the last pump and its end, so one more pump comes
        // before the final answer.
        if (m_pid <= 0 || reap(false) || std::chrono::steady_clock::now() >= deadline) {
            pump(Duration(0));
            return shown();
        }
        pump(Duration(20));
    }
}

std::size_t ChildProcess::terminalShown()
{
    pump(Duration(0));
    return m_result.terminal.size();
}

bool ChildProcess::waitForStop(Duration limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // m_statusesSeen lasts between calls, so a stop is told once: after two stops, two calls
        // return true and a third waits for news. Statuses are looked at before the checks for the
        // end, so a stop just before it still counts.
        while (m_statusesSeen < m_jobStatuses.size()) {
            const int status = m_jobStatuses[m_statusesSeen++];
            if (WIFSTOPPED(status)) {
                return true;
            }
        }
        if (m_reports < 0 || jobEnded() || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        pump(Duration(20));
    }
}

bool ChildProcess::jobEnded() const
{
    for (int status : m_jobStatuses) {
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            return true;
        }
    }
    return false;
}

bool ChildProcess::terminalEchoes() const
{
    termios mode{};
    return m_slave >= 0 && ::tcgetattr(m_slave, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
}

void ChildProcess::signal(int number)
{
    // Once the job has ended nothing is sent, since its pid may belong to another process by then.
    if (m_job > 0 && m_pid > 0 && !jobEnded()) {
        ::kill(m_job, number);
    } else if (m_job < 0 && m_pid > 0) {
        ::kill(m_pid, number);
    }
}

void ChildProcess::pump(Duration wait)
{
    if (m_input >= 0 && !m_pendingInput.empty()) {
        const ssize_t count = ::write(m_input, m_pendingInput.data(), m_pendingInput.size());
        if (count > 0) {
            // A write may take only a part: of 100000 bytes the pipe may accept 65536, and 34464
            // stay for the next round.
            m_pendingInput.erase(0, static_cast<std::size_t>(count));
        } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
            m_pendingInput.clear();  // the reader is gone
        }
    }
    if (m_closeInput && m_pendingInput.empty()) {
        closeFd(m_input);
    }

    pollfd fds[5];
    nfds_t count = 0;
    for (int fd : {m_output, m_error, m_master, m_reports}) {
        if (fd >= 0) {
            fds[count++] = pollfd{fd, POLLIN, 0};
        }
    }
    // Asked for only while bytes are pending: an idle pipe is always writable, and poll would
    // return at once each time.
    if (m_input >= 0 && !m_pendingInput.empty()) {
        fds[count++] = pollfd{m_input, POLLOUT, 0};
    }
    if (count > 0) {
        ::poll(fds, count, static_cast<int>(wait.count()));
    }
    // The result of poll is not needed: the descriptors are non-blocking, so draining one with
    // nothing to read returns at once.
    if (m_output >= 0) {
        drain(m_output, m_result.out);
    }
    if (m_error >= 0) {
        drain(m_error, m_result.err);
    }
    if (m_master >= 0) {
        drain(m_master, m_result.terminal);
    }
    readReports();
}

void ChildProcess::readReports()
{
    if (m_reports >= 0) {
        drain(m_reports, m_reportBytes);
        // A read can end in the middle of an int; the rest stays in m_reportBytes until more
        // arrives. The first value is the job's pid, those after it are wait statuses.
        while (m_reportBytes.size() >= sizeof(int)) {
            int value = 0;
            std::memcpy(&value, m_reportBytes.data(), sizeof value);
            m_reportBytes.erase(0, sizeof value);
            if (m_job < 0) {
                m_job = static_cast<pid_t>(value);
            } else {
                m_jobStatuses.push_back(value);
            }
        }
    }
}

// Call only while m_pid is positive: waitpid with -1 would take any child of the test. False means
// still running, which only a call that does not block can return.
bool ChildProcess::reap(bool block)
{
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done == 0) {
            return false;
        }
        break;
    }
    m_pid = -1;
    if (m_job > 0) {
        // The leader is gone, so its reports end: the job's last one is how the job ended.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (m_reports >= 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd readable{m_reports, POLLIN, 0};
            ::poll(&readable, 1, 20);
            readReports();
        }
        // The job's last status replaces the leader's own, which counts only when no status was
        // reported.
        if (!m_jobStatuses.empty()) {
            status = m_jobStatuses.back();
        }
    }
    m_result.exited = WIFEXITED(status);
    // After exit(3) the result is exited, status 3, signal 0; after SIGKILL it is not exited,
    // status -1, signal 9.
    m_result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m_result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return true;
}

ChildProcess::Result ChildProcess::finish(Duration limit)
{
    m_closeInput = true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool finished = false;
    while (!finished) {
        pump(Duration(20));
        // An earlier wait may have reaped the process already. Checking this before the deadline
        // lets one that ends in the last round count as finished.
        finished = m_pid <= 0 || reap(false);
        if (!finished && std::chrono::steady_clock::now() >= deadline) {
            break;
        }
    }
    if (!finished) {
        if (m_job > 0 && !jobEnded()) {
            ::kill(m_job, SIGKILL);
        }
        ::kill(m_pid, SIGKILL);
        reap(true);
    }
    // What the process wrote just before it ended: its pipes end once it is gone.
    const auto drainDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Bounded, because a process the program left behind may still hold the pipes open. The
    // terminal is not waited for: m_slave is open here, so its master side does not end.
    while ((m_output >= 0 || m_error >= 0) && std::chrono::steady_clock::now() < drainDeadline) {
        pump(Duration(20));
    }
    pump(Duration(0));
    m_result.finished = finished;
    return m_result;
}

ChildProcess::Result runProgram(const std::vector<std::string>& argv, const std::string& input,
                                ChildOptions options, ChildProcess::Duration limit)
{
    ChildProcess child(argv, options);
    child.writeInput(input);
    return child.finish(limit);
}

}  // namespace rsaapi_test
