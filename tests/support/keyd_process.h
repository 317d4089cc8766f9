// Real rsakeyd processes for tests: a scratch folder, a server started on a socket in it and
// stopped and reaped when the holder ends (also when the test fails), and runs to completion.
// Every wait is bounded. Use from the test's main thread.
#ifndef RSAAPI_TESTS_KEYD_PROCESS_H
#define RSAAPI_TESTS_KEYD_PROCESS_H

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The scratch folder, ScratchDir, shared with the command channel's tests.
#include "support/channel_peer.h"

namespace rsaapi_test {

// How long a test waits, at most, for a server to start or to stop. Generous: the sanitizer
// builds start slowly. A bound, not an expectation.
constexpr std::chrono::seconds kServerStartBound{20};
constexpr std::chrono::seconds kServerStopBound{20};

// Writes `bytes` to `path` and gives it `mode`.
void writeFile(const std::string& path, const std::string& bytes, unsigned mode = 0600);
std::string readFile(const std::string& path);

// A copy of a key fixture of tests/data in `dir`, mode 0600; returns its path.
std::string copyKey(const ScratchDir& dir, const std::string& fixture, const std::string& name);

// Files a server must refuse whatever it reads them for, made in `dir`: text that is no key nor
// certificate (mode 0600), and a FIFO and a folder, which a blocking open or an unbounded read
// would never be done with. Empty paths when they cannot be made.
struct NotKeyFiles {
    std::string text;
    std::string fifo;
    std::string folder;
};
NotKeyFiles makeNotKeyFiles(const ScratchDir& dir);

// Whether anything is at `path` (a link itself counts, not what it names).
bool exists(const std::string& path);

// Runs `command` through the shell; true when it exits 0.
bool shell(const std::string& command);

// The rsakeyd program under test.
std::string keydProgram();

// How a test starts a server as a service manager would, beyond its arguments: the listening
// sockets it hands over, put at descriptors 3, 4, ... with LISTEN_FDS, LISTEN_PID and (when
// `fdNames` is not empty) LISTEN_FDNAMES; variables it adds; a launcher program that runs the
// server (systemd-socket-activate and its options). The test keeps its own descriptors.
struct KeydLaunch {
    std::vector<int> handedSockets;
    std::string fdNames;                   // NAME:NAME..., one a socket
    std::vector<std::string> environment;  // NAME=VALUE
    std::vector<std::string> launcher;     // an absolute program and its options, then rsakeyd
    // False: the constructor does not wait for the server to listen (a launcher that starts it
    // on the first connection); awaitStarted() does.
    bool awaitListening = true;
};

struct ProgramRun {
    bool exited = false;  // false: it had to be killed at the bound
    int status = -1;      // the exit status when it exited
    std::string out;
    std::string err;
};

// Runs rsakeyd with `arguments` to its end, at most `bound`; output is kept in `dir`.
ProgramRun runKeyd(const ScratchDir& dir, const std::vector<std::string>& arguments,
                   std::chrono::milliseconds bound = kServerStartBound,
                   const KeydLaunch& launch = KeydLaunch());

// A server started as another user than the test's (which must then be root), with a limit of
// locked memory (RLIMIT_MEMLOCK, soft and hard) set for it before it runs.
struct KeydUser {
    uid_t uid = 65534;
    gid_t gid = 65534;
    rlim_t lockedBytes = 0;
};

// A running rsakeyd, started by the constructor and waited for until it listens. Its end sends
// SIGTERM, waits for it (bounded), kills it past the bound, and reaps it; a server that did not
// then exit with status 0, or that reported a sanitizer finding, fails the test.
class KeydProcess {
public:
    // `arguments` follow the program's name; the server's output goes to files in `dir`.
    KeydProcess(const ScratchDir& dir, std::vector<std::string> arguments);
    // The same, started as `launch` says.
    KeydProcess(const ScratchDir& dir, std::vector<std::string> arguments,
                const KeydLaunch& launch);
    // The same, the server running as `user`.
    KeydProcess(const ScratchDir& dir, std::vector<std::string> arguments, const KeydUser& user);
    ~KeydProcess();
    KeydProcess(const KeydProcess&) = delete;
    KeydProcess& operator=(const KeydProcess&) = delete;

    // True once the server said it listens; false when it ended or did not within the bound.
    bool started() const { return m_started; }
    // Waits, at most `bound`, until the server said it listens; false when it ended first.
    bool awaitStarted(std::chrono::milliseconds bound = kServerStartBound);
    pid_t pid() const { return m_pid; }
    bool running();

    void signal(int number);
    // Sends `number` and waits (bounded) for the end: the exit status, or -1 when the server had
    // to be killed or ended by a signal.
    int stop(int number = SIGTERM);
    // Kills the server with SIGKILL, as a crash would, and reaps it; its end then asks for no
    // exit status (sanitizer findings in its log still fail the test). True once reaped.
    bool kill();

    // Everything the server wrote to standard error so far (its log records).
    std::string log() const;
    // The port the server listens on for TLS at `address` (127.0.0.1, [::1]), as its start record
    // names it (the one the system chose for tls:ADDRESS:0); 0 when it names none.
    std::uint16_t tlsPort(const std::string& address = "127.0.0.1") const;
    // Waits, at most `bound`, until the log holds `text` `count` times or more.
    bool awaitLog(const std::string& text, std::chrono::milliseconds bound, int count = 1) const;

private:
    bool reap(std::chrono::milliseconds bound);

    std::string m_errPath;
    pid_t m_pid = -1;
    bool m_reaped = false;
    bool m_started = false;
    bool m_killed = false;
    int m_waitStatus = 0;
};

// Runs `work` in a child process whose uid and gid (and only group) are `uid` and `gid`, and
// returns what it returned; "child failed: ..." when the child could not become that user or did
// not end within `bound` (it is then killed). Call only while the test has one thread.
std::string runAs(uid_t uid, gid_t gid, const std::function<std::string()>& work,
                  std::chrono::milliseconds bound = kServerStopBound);
// The same, the child's supplementary groups being `groups`.
std::string runAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                  const std::function<std::string()>& work,
                  std::chrono::milliseconds bound = kServerStopBound);

// The descriptors the process `pid` holds, and its resident memory in KiB; -1 when unknown.
int descriptorsOf(pid_t pid);
long residentKilobytes(pid_t pid);
// The connections `pid` holds that it accepted on the Unix socket `path` (its end of each,
// read from /proc/net/unix), unlike descriptorsOf() blind to files it opens for a moment.
int acceptedUnixConnectionsOf(pid_t pid, const std::string& path);

// The number of times `text` occurs in `haystack`.
int occurrences(const std::string& haystack, const std::string& text);
// The sum of the numbers that stand between `before` and `after` in `haystack` (the counts of
// summary records: summedCounts(log, "summary: ", " more ...")).
int summedCounts(const std::string& haystack, const std::string& before, const std::string& after);
// The exchanges of the server's `log` whose outcome holds `outcome` ("key sent"): those with a
// record of their own ("exchange: ...") and those counted in the records of exchanges beyond
// the record rate ("exchanges: N of ..., OUTCOME, from ...").
int exchangesWith(const std::string& log, const std::string& outcome);

}  // namespace rsaapi_test

#endif  // RSAAPI_TESTS_KEYD_PROCESS_H
