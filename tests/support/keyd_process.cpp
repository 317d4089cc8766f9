/*
 * Starts rsakeyd as a child process, watches it through its log file and its wait status, and
 * offers file, process and log helpers to the tests around it. spawn() prepares everything before
 * fork, startKeyd() finishes the setup in the child, and a close-on-exec pipe tells the parent
 * whether exec worked. runKeyd() is for runs that end by themselves, KeydProcess for a server that
 * stays up until its destructor stops it. Both read the output from files, so the program cannot
 * block on a full pipe. A pid is used only until it is reaped; m_reaped guards that in
 * KeydProcess.
 */
#include "support/keyd_process.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/keyd_client.h"
#include "support/parent_death.h"
#include "support/test_keys.h"

extern char** environ;

namespace rsaapi_test {
namespace {

// The pause between two looks at a child or its log, so a wait can overrun its bound by about this
// much.
constexpr std::chrono::milliseconds kPollStep{10};

// The lowest descriptor the child moves the handed sockets to before it puts them in place.
constexpr int kHandedStaging = 256;

// Writes the decimal digits of `value` and a terminating zero to `out`; async-signal-safe.
void writeDecimal(long value, char* out)
{
    // The digits come out lowest first and are then copied backwards: 4711 is stored as 1, 1, 7,
    // 4. The do loop makes 0 give one digit. `value` must not be negative.
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && count < static_cast<int>(sizeof digits));
    while (count > 0) {
        *out++ = digits[--count];
    }
    *out = '\0';
}

// What the child needs to hand sockets over, made before fork.
struct Handover {
    std::vector<int> sockets;
    // Points into the string that envp refers to, so writing through it changes the environment
    // the program receives.
    char* listenPid = nullptr;  // the digits of "LISTEN_PID=..." in the environment, or null
};

// In the child after fork: standard input from /dev/null, output and error into the files, the
// handed sockets at 3, 4, ... with LISTEN_PID naming the child, the signals as a service manager
// gives them whatever the test did, then the program; only async-signal-safe calls. Reports a
// failure to start on `report` (closed by a successful exec).
[[noreturn]] void startKeyd(pid_t parent, char* const argv[], char* const envp[],
                            const Handover& handover, const char* outPath, const char* errPath,
                            int report, const KeydUser* user)
{
    dieWithParent(parent);
    int staged[16];
    const std::size_t handed = handover.sockets.size();
    // All sockets are first copied to 256 or above, because a target number may belong to a socket
    // not yet copied. With sockets {4, 3}, putting 4 at 3 directly would close the second socket
    // before its turn.
    for (std::size_t i = 0; i < handed && i < sizeof staged / sizeof staged[0]; ++i) {
        staged[i] = ::fcntl(handover.sockets[i], F_DUPFD_CLOEXEC, kHandedStaging);
        if (staged[i] < 0) {
            // errno is saved before write can change it. The parent needs only some bytes on the
            // pipe to know that the start failed.
            const int error = errno;
            (void)!::write(report, &error, sizeof error);
            ::_exit(127);
        }
    }
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, STDIN_FILENO) < 0 ||
        ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
        const int error = errno;
        (void)!::write(report, &error, sizeof error);
        ::_exit(127);
    }
    for (const int fd : {in, out, err}) {
        // A file opened at 0, 1 or 2 already sits on a standard stream, so closing it would close
        // that stream.
        if (fd > STDERR_FILENO) {
            ::close(fd);
        }
    }
    // staged has 16 places, and spawn() refuses more sockets than that, so each index here was
    // filled above.
    for (std::size_t i = 0; i < handed; ++i) {
        // dup2 leaves the new descriptor open across exec.
        if (::dup2(staged[i], static_cast<int>(3 + i)) < 0) {
            const int error = errno;
            (void)!::write(report, &error, sizeof error);
            ::_exit(127);
        }
    }
    // The pid is known only in the child, where setenv may not be called after fork, so the digits
    // are written over the space spawn() reserved.
    if (handover.listenPid != nullptr) {
        writeDecimal(static_cast<long>(::getpid()), handover.listenPid);
    }
    if (user != nullptr) {
        const struct rlimit locked {
            user->lockedBytes, user->lockedBytes
        };
        // The order matters: the limit, the groups and the gid are set while the process still has
        // its privileges, and setuid comes last because it gives them up.
        if (::setrlimit(RLIMIT_MEMLOCK, &locked) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0) {
            const int error = errno;
            (void)!::write(report, &error, sizeof error);
            ::_exit(127);
        }
        // The change of user cleared the parent-death request.
        dieWithParent(parent);
    }
    // exec keeps ignored signals ignored, so a test that ignores SIGTERM would otherwise start a
    // server that does not stop on it.
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
        ::signal(number, SIG_DFL);
    }
    // The signal mask survives exec as well; a blocked SIGTERM would stay pending in the server.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv, envp);
    // Reached only when execve failed, since a successful one does not return.
    const int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

// Starts the program with its output in two files; -1 when it cannot be started. The server
// is tied to the test program: it gets SIGKILL should the test program end first.
bool managerVariable(const char* entry)
{
    // Each name includes its equals sign, so "LISTEN_FDS=2" matches but a longer name such as
    // "LISTEN_FDSX=2" does not.
    for (const char* name : {"LISTEN_FDS=", "LISTEN_PID=", "LISTEN_FDNAMES=", "NOTIFY_SOCKET="}) {
        if (std::strncmp(entry, name, std::strlen(name)) == 0) {
            return true;
        }
    }
    return false;
}

pid_t spawn(const std::vector<std::string>& arguments, const std::string& outPath,
            const std::string& errPath, const KeydLaunch& launch = KeydLaunch(),
            const KeydUser* user = nullptr)
{
    // 16 is the size of the child's staging array.
    if (launch.handedSockets.size() > 16) {
        return -1;
    }
    // Everything the child needs is made before fork.
    std::vector<std::string> words = launch.launcher;
    // Launcher words come first, so with a launcher its first word is what execve runs. execve
    // does not search PATH, so that word has to be a path.
    words.push_back(keydProgram());
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers are taken once `words` is complete; adding a word later could move the strings
    // and leave them dangling. The same holds for `variables` and envp below.
    for (std::string& word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    // This process's environment, less what a service manager would set, and what `launch` sets.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!managerVariable(*entry)) {
            variables.emplace_back(*entry);
        }
    }
    variables.insert(variables.end(), launch.environment.begin(), launch.environment.end());
    Handover handover;
    handover.sockets = launch.handedSockets;
    if (!launch.handedSockets.empty()) {
        variables.push_back("LISTEN_FDS=" + std::to_string(launch.handedSockets.size()));
        if (!launch.fdNames.empty()) {
            variables.push_back("LISTEN_FDNAMES=" + launch.fdNames);
        }
        // 24 zeros reserve room for the digits of any pid, and the terminating zero written after
        // them cuts off the rest. This entry must stay the last one, as its place is found through
        // back() below.
        variables.push_back("LISTEN_PID=" + std::string(24, '0'));
    }
    std::vector<char*> envp;
    for (std::string& variable : variables) {
        envp.push_back(&variable[0]);
    }
    envp.push_back(nullptr);
    if (!launch.handedSockets.empty()) {
        handover.listenPid = &variables.back()[std::strlen("LISTEN_PID=")];
    }
    int report[2];
    // Close-on-exec makes a successful exec close the child's write end, which the parent sees as
    // the end of the pipe.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        startKeyd(parent, argv.data(), envp.data(), handover, outPath.c_str(), errPath.c_str(),
                  report[1], user);
    }
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return -1;
    }
    // Nothing to read, only the end, once the program runs.
    int error = 0;
    // The parent has closed its own write end by now; if it had not, this read would never see the
    // end. A result of 0 means that the program runs, and a positive one that the child reported
    // an errno.
    ssize_t count;
    do {
        count = ::read(report[0], &error, sizeof error);
    } while (count < 0 && errno == EINTR);
    ::close(report[0]);
    if (count > 0) {
        // The child is reaped here, since the caller gets -1 and has no pid to wait for.
        int waitStatus = 0;
        ::waitpid(pid, &waitStatus, 0);
        return -1;
    }
    return pid;
}

std::string outputName(const ScratchDir& dir, const char* kind)
{
    // The counter is shared by the whole test program, so several servers in one directory do not
    // overwrite each other's output.
    static std::atomic<int> counter{0};
    return dir.file("rsakeyd-" + std::to_string(counter.fetch_add(1)) + "." + kind);
}

// Waits for `pid` at most `bound`; true with its wait status when it ended.
bool waitFor(pid_t pid, std::chrono::milliseconds bound, int& waitStatus)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // WNOHANG returns at once, so a bound of 0 makes exactly one check, which
        // KeydProcess::running() relies on.
        const pid_t done = ::waitpid(pid, &waitStatus, WNOHANG);
        if (done == pid) {
            return true;
        }
        // A negative result, such as for a pid that is no longer a child, also gives false, so
        // false does not prove that the process still runs.
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

// Looks for the fixed phrases the sanitizers print, since a report need not show in the exit
// status.
bool hasSanitizerReport(const std::string& log)
{
    return log.find("ERROR: AddressSanitizer") != std::string::npos ||
           log.find("ERROR: LeakSanitizer") != std::string::npos ||
           log.find("WARNING: ThreadSanitizer") != std::string::npos ||
           log.find("runtime error:") != std::string::npos;
}

}  // namespace

void writeFile(const std::string& path, const std::string& bytes, unsigned mode)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            throw std::runtime_error("cannot write " + path);
        }
    }
    // chmod sets the exact mode; the mode of a newly created file would be narrowed by the umask,
    // and an existing file would keep its old one.
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        throw std::runtime_error("cannot chmod " + path);
    }
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened gives an empty string, so a log that does not exist yet reads
    // as empty.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string copyKey(const ScratchDir& dir, const std::string& fixture, const std::string& name)
{
    const std::string path = dir.file(name);
    writeFile(path, readFile(dataPath(fixture)), 0600);
    return path;
}

NotKeyFiles makeNotKeyFiles(const ScratchDir& dir)
{
    NotKeyFiles files;
    files.text = dir.file("text.pem");
    writeFile(files.text, "not a key at all\n", 0600);
    const std::string fifo = dir.file("fifo.pem");
    // A path is stored only when the object was made, so an empty member tells the test that this
    // case is not available.
    if (::mkfifo(fifo.c_str(), 0600) == 0) {
        files.fifo = fifo;
    }
    const std::string folder = dir.file("folder.pem");
    if (::mkdir(folder.c_str(), 0700) == 0) {
        files.folder = folder;
    }
    return files;
}

bool exists(const std::string& path)
{
    struct stat status {};
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone.
    return ::lstat(path.c_str(), &status) == 0;
}

bool shell(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

std::string keydProgram()
{
    return RSAKEYD_PROGRAM;
}

std::string runAs(uid_t uid, gid_t gid, const std::function<std::string()>& work,
                  std::chrono::milliseconds bound)
{
    return runAs(uid, gid, std::vector<gid_t>(), work, bound);
}

std::string runAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                  const std::function<std::string()>& work, std::chrono::milliseconds bound)
{
    // `work` runs in a forked child because a change of user cannot be undone here. Only its
    // returned text comes back, through the pipe; changes it makes to variables stay in the child.
    int channel[2];
    if (::pipe(channel) != 0) {
        return "child failed: no pipe";
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(channel[0]);
        ::close(channel[1]);
        return "child failed: no fork";
    }
    if (child == 0) {
        dieWithParent(parent);
        ::close(channel[0]);
        std::string result;
        // Groups and gid change before uid, because after setuid the process may no longer be
        // allowed to change them.
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
            ::setuid(uid) != 0) {
            result = "child failed: cannot become uid " + std::to_string(uid);
        } else {
            // The change of user cleared the parent-death request.
            dieWithParent(parent);
            result = work();
        }
        std::size_t written = 0;
        // A pipe may take only part of a long text at a time, so the rest is offered again until
        // all is written or a write fails.
        while (written < result.size()) {
            const ssize_t n = ::write(channel[1], result.data() + written, result.size() - written);
            if (n <= 0) {
                break;
            }
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string result;
    // The deadline covers the whole text, not each piece of it.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        struct pollfd wait {
            channel[0], POLLIN, 0
        };
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
            // Replaces any partial text, so that a caller does not take half a result for a whole
            // one.
            result = "child failed: no end within the bound";
            ::kill(child, SIGKILL);
            break;
        }
        char chunk[4096];
        // The end of the pipe comes when the child exits, as the parent closed its own write end
        // above.
        const ssize_t n = ::read(channel[0], chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        result.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int waitStatus = 0;
    // The child gets the bound once more to end after closing the pipe, then it is killed and
    // reaped so that no zombie remains.
    if (!waitFor(child, bound, waitStatus)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &waitStatus, 0);
    }
    return result;
}

int descriptorsOf(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* folder = ::opendir(path.c_str());
    if (folder == nullptr) {
        return -1;
    }
    int count = 0;
    while (const struct dirent* entry = ::readdir(folder)) {
        // Skips "." and ".."; the other entries are named by descriptor number. For the calling
        // process itself, the descriptor opendir uses is counted too.
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(folder);
    return count;
}

int acceptedUnixConnectionsOf(pid_t pid, const std::string& path)
{
    const std::string folderPath = "/proc/" + std::to_string(pid) + "/fd";
    DIR* folder = ::opendir(folderPath.c_str());
    if (folder == nullptr) {
        return -1;
    }
    std::set<std::string> held;  // the inodes of the sockets it holds
    while (const struct dirent* entry = ::readdir(folder)) {
        char target[64] = {};
        const std::string link = folderPath + "/" + entry->d_name;
        // readlink adds no terminating zero, so the text is built from the returned length; a
        // failed call gives an empty text, which is not a socket.
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        const std::string text(target, length > 0 ? static_cast<std::size_t>(length) : 0);
        // "socket:[12345]" has 14 characters: the prefix takes 8 and the bracket 1, so 14 - 9 = 5
        // characters from position 8 give "12345".
        if (text.rfind("socket:[", 0) == 0 && text.back() == ']') {
            held.insert(text.substr(8, text.size() - 9));
        }
    }
    ::closedir(folder);

    // Num RefCount Protocol Flags Type St Inode Path; an accepted socket bears the listener's
    // path and the state 03 (connected), the listener itself 01.
    std::ifstream table("/proc/net/unix");
    std::string line;
    // The first line holds the column titles.
    std::getline(table, line);
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, name;
        // A socket without a path has no eighth field, so the extraction fails and the line is
        // skipped. The inode check leaves out connections of other processes at the same path.
        if ((fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> name) &&
            state == "03" && name == path && held.count(inode) > 0) {
            ++count;
        }
    }
    return count;
}

long residentKilobytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // For "VmRSS:   1234 kB" the text after the 6 characters of the label is parsed; stol
            // skips the blanks and stops before the unit, giving 1234.
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

int occurrences(const std::string& haystack, const std::string& text)
{
    int count = 0;
    // Matches do not overlap, as the search resumes behind each one: "aa" occurs twice in "aaaa".
    // `text` must not be empty, because the search would then never move on.
    for (std::size_t at = haystack.find(text); at != std::string::npos;
         at = haystack.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

ProgramRun runKeyd(const ScratchDir& dir, const std::vector<std::string>& arguments,
                   std::chrono::milliseconds bound, const KeydLaunch& launch)
{
    const std::string outPath = outputName(dir, "out");
    const std::string errPath = outputName(dir, "err");
    ProgramRun run;
    const pid_t pid = spawn(arguments, outPath, errPath, launch);
    if (pid < 0) {
        // Marks the test as failed but lets it go on; the returned run has exited false.
        ADD_FAILURE() << "cannot start " << keydProgram();
        return run;
    }
    int waitStatus = 0;
    // A run that passes the bound is killed and reaped. Like one that ended by a signal, it leaves
    // run.exited false, and only a normal exit sets the status.
    if (!waitFor(pid, bound, waitStatus)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &waitStatus, 0);
    } else if (WIFEXITED(waitStatus)) {
        run.exited = true;
        run.status = WEXITSTATUS(waitStatus);
    }
    // Read after the process has ended, so its output is complete.
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

KeydProcess::KeydProcess(const ScratchDir& dir, std::vector<std::string> arguments)
    : KeydProcess(dir, std::move(arguments), KeydLaunch())
{
}

KeydProcess::KeydProcess(const ScratchDir& dir, std::vector<std::string> arguments,
                         const KeydLaunch& launch)
    : m_errPath(outputName(dir, "err"))
{
    m_pid = spawn(arguments, outputName(dir, "out"), m_errPath, launch);
    if (m_pid < 0) {
        ADD_FAILURE() << "cannot start " << keydProgram();
        // With m_reaped set, signal() and reap() leave the pid alone. That matters because kill
        // with -1 would signal every process the test may signal.
        m_reaped = true;
        return;
    }
    // A test that expects no start record turns this off; m_started then stays false unless
    // awaitStarted() is called later.
    if (launch.awaitListening) {
        awaitStarted(kServerStartBound);
    }
}

KeydProcess::KeydProcess(const ScratchDir& dir, std::vector<std::string> arguments,
                         const KeydUser& user)
    : m_errPath(outputName(dir, "err"))
{
    m_pid = spawn(arguments, outputName(dir, "out"), m_errPath, KeydLaunch(), &user);
    if (m_pid < 0) {
        ADD_FAILURE() << "cannot start " << keydProgram();
        m_reaped = true;
        return;
    }
    awaitStarted(kServerStartBound);
}

bool KeydProcess::awaitStarted(std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // m_started is kept once set, so later calls return true at once, even if the server has ended
    // since.
    while (!m_started && std::chrono::steady_clock::now() < deadline) {
        // The server's own record; a launcher's "Listening on" is not it.
        if (log().find("listening on ") != std::string::npos) {
            m_started = true;
        } else if (!running()) {
            // The log is looked at before the process, so a server that ended before writing the
            // record stops the wait early instead of using up the bound.
            return false;
        } else {
            std::this_thread::sleep_for(kPollStep);
        }
    }
    return m_started;
}

KeydProcess::~KeydProcess()
{
    if (m_pid < 0) {
        return;
    }
    // running() also collects the status of a server that ended by itself, so m_waitStatus is set
    // for the checks below.
    const bool wasRunning = running();
    if (wasRunning) {
        ::kill(m_pid, SIGTERM);
        if (!reap(kServerStopBound)) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &m_waitStatus, 0);
            m_reaped = true;
            ADD_FAILURE() << "rsakeyd did not stop on SIGTERM within the bound; killed";
        }
    }
    const std::string output = log();
    // A server that never started may end with any status, and one killed on purpose through
    // kill() is excused. Otherwise the test fails unless the exit status is 0, even if the server
    // ended before the destructor ran.
    if (m_started && !m_killed && (!WIFEXITED(m_waitStatus) || WEXITSTATUS(m_waitStatus) != 0)) {
        ADD_FAILURE() << "rsakeyd did not end with status 0 (wait status " << m_waitStatus
                      << "); its log:\n"
                      << output;
    } else if (hasSanitizerReport(output)) {
        ADD_FAILURE() << "rsakeyd reported a sanitizer finding; its log:\n" << output;
    }
}

bool KeydProcess::running()
{
    if (m_reaped) {
        return false;
    }
    // This asks by trying to reap, so a call can change m_reaped and m_waitStatus.
    return !reap(std::chrono::milliseconds(0));
}

bool KeydProcess::reap(std::chrono::milliseconds bound)
{
    // waitpid can deliver a child's end only once; the flag lets later calls return true without
    // asking again.
    if (!m_reaped && waitFor(m_pid, bound, m_waitStatus)) {
        m_reaped = true;
    }
    return m_reaped;
}

void KeydProcess::signal(int number)
{
    // After reaping, the system may give the same pid to another process, which must not get the
    // signal.
    if (!m_reaped) {
        ::kill(m_pid, number);
    }
}

int KeydProcess::stop(int number)
{
    signal(number);
    if (!reap(kServerStopBound)) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &m_waitStatus, 0);
        m_reaped = true;
        // -1 stands both for a server that had to be killed after the bound and for one that ended
        // by a signal; neither is an exit status.
        return -1;
    }
    return WIFEXITED(m_waitStatus) ? WEXITSTATUS(m_waitStatus) : -1;
}

bool KeydProcess::kill()
{
    // Set before the signal, so that the destructor does not count the SIGKILL as a bad end.
    m_killed = true;
    signal(SIGKILL);
    return reap(kServerStopBound);
}

std::string KeydProcess::log() const
{
    return readFile(m_errPath);
}

std::uint16_t KeydProcess::tlsPort(const std::string& host) const
{
    return tlsPortInStartRecord(log(), host);
}

bool KeydProcess::awaitLog(const std::string& text, std::chrono::milliseconds bound,
                           int count) const
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Counts over the whole log, not from the moment of the call: to wait for one more record,
        // pass the number already there plus one. The log is checked before the deadline, so a
        // bound of 0 still gives one look.
        if (occurrences(log(), text) >= count) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

int summedCounts(const std::string& haystack, const std::string& before, const std::string& after)
{
    int sum = 0;
    // Takes the number standing between `before` and `after` at each match. With "exchanges: " and
    // " of ", the text "exchanges: 12 of 40" adds 12.
    for (std::size_t at = haystack.find(before); at != std::string::npos;
         at = haystack.find(before, at + 1)) {
        const std::size_t digits = at + before.size();
        std::size_t end = digits;
        while (end < haystack.size() && std::isdigit(static_cast<unsigned char>(haystack[end]))) {
            ++end;
        }
        // A match without digits, or with other text behind them, adds nothing.
        if (end > digits && haystack.compare(end, after.size(), after) == 0) {
            sum += std::stoi(haystack.substr(digits, end - digits));
        }
    }
    return sum;
}

int exchangesWith(const std::string& log, const std::string& outcome)
{
    int exchanges = 0;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        // The last line may lack its line end while the server is still writing; it is then taken
        // up to the end of the log.
        end = end == std::string::npos ? log.size() : end;
        const std::string line = log.substr(start, end - start);
        start = end + 1;
        const std::size_t counted = line.find("exchanges: ");
        if (counted != std::string::npos) {
            // In a summary line the outcome must follow a comma and a blank, somewhere behind the
            // count. "exchanges: 5 of 9, refused" adds 5 for "refused", while a line of the form
            // "exchange: refused" adds 1 in the branch below.
            if (line.find(", " + outcome, counted) != std::string::npos) {
                exchanges += summedCounts(line.substr(counted), "exchanges: ", " of ");
            }
        } else if (line.find("exchange: ") != std::string::npos &&
                   line.find(outcome) != std::string::npos) {
            ++exchanges;
        }
    }
    return exchanges;
}

}  // namespace rsaapi_test
