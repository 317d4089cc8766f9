// rsakeyd as a process: how it starts, refuses to start, and stops.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/keyd_client.h"
#include "support/keyd_process.h"
#include "support/loopback_port.h"
#include "support/proc_view.h"
#include "support/test_keys.h"
#include "support/tls_files.h"

namespace {

using rsaapi_test::exists;
using rsaapi_test::KeydProcess;
using rsaapi_test::ProgramRun;
using rsaapi_test::ScratchDir;

// The file at `path` itself (not what a link names): device and inode, or zeros.
std::pair<dev_t, ino_t> identity(const std::string& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return {0, 0};
    }
    return {status.st_dev, status.st_ino};
}

// A TCP socket of the test listening on a port of 127.0.0.1 the system chose; closed when it ends.
class TakenPort {
public:
    TakenPort() : m_fd(rsaapi_test::loopbackTcpSocket(m_port)) {}
    ~TakenPort()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;
    // 0 when the socket could not be made.
    unsigned port() const { return m_port; }

private:
    std::uint16_t m_port = 0;  // before m_fd, which is made with it
    int m_fd;
};

// A socket bound at `path` and, when `listening`, listening; closed when it ends.
class ForeignSocket {
public:
    ForeignSocket(const std::string& path, bool listening)
        : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size());
        m_ok = m_fd >= 0 &&
               ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
               (!listening || ::listen(m_fd, 8) == 0);
    }
    ~ForeignSocket() { close(); }
    ForeignSocket(const ForeignSocket&) = delete;
    ForeignSocket& operator=(const ForeignSocket&) = delete;
    bool ok() const { return m_ok; }
    // Closes the socket and leaves its file behind, as a server that died does.
    void close()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd;
    bool m_ok = false;
};

class KeydServer : public ::testing::Test {
protected:
    std::vector<std::string> arguments(const std::string& key,
                                       std::vector<std::string> more = {}) const
    {
        std::vector<std::string> all = {"--key",          key,           "--listen",
                                        "unix:" + socket, "--allow-uid", "0"};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }

    static void expectRefusal(const ProgramRun& run, const std::string& words)
    {
        ASSERT_TRUE(run.exited) << "still running at the bound";
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(rsaapi_test::occurrences(run.err, "\n"), 1) << "one line: " << run.err;
        EXPECT_EQ(run.err.rfind("rsakeyd: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(words), std::string::npos) << run.err;
    }

    void expectServed() const
    {
        const rsaapi_test::KeyFetch fetch = rsaapi_test::fetchKey(socket);
        ASSERT_TRUE(fetch.answered) << fetch.problem;
        EXPECT_EQ(fetch.status, 0u);
        EXPECT_TRUE(fetch.hasKey);
    }

    ScratchDir dir;
    const std::string socket = dir.file("keyd.sock");
    const std::string lockFile = socket + ".lock";
    const std::string key = rsaapi_test::copyKey(dir, "key_2048.pem", "key.pem");
};

TEST_F(KeydServer, RefusesAKeyFileItMustNotServeWithOneLineAndStatus1)
{
    const auto fixture = [this](const char* name, const char* source, unsigned mode) {
        const std::string path = dir.file(name);
        rsaapi_test::writeFile(path, rsaapi_test::readFile(rsaapi_test::dataPath(source)), mode);
        return path;
    };
    const auto generated = [this](const char* name, const std::string& arguments) {
        const std::string path = dir.file(name);
        EXPECT_TRUE(rsaapi_test::shell(std::string("'") + OPENSSL_EXECUTABLE + "' " + arguments +
                                       " -out '" + path + "' 2>/dev/null"));
        ::chmod(path.c_str(), 0600);
        return path;
    };
    const rsaapi_test::NotKeyFiles odd = rsaapi_test::makeNotKeyFiles(dir);
    ASSERT_FALSE(odd.fifo.empty() || odd.folder.empty());
    const std::string& text = odd.text;
    const std::string& fifo = odd.fifo;
    const std::string& folder = odd.folder;

    struct Case {
        std::string path;
        const char* words;
    };
    const Case cases[] = {
        {fixture("readable.pem", "key_2048.pem", 0644), "are too open"},
        {fixture("group.pem", "key_2048.pem", 0660), "are too open"},
        {fixture("small.pem", "key_512.pem", 0600), "512 bits"},
        {generated("ec.pem", "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256"),
         "not an RSA key"},
        {generated("public.pem",
                   "pkey -in '" + rsaapi_test::dataPath("key_2048.pem") + "' -pubout"),
         "no PEM private key"},
        {text, "no PEM private key"},
        {dir.file("missing.pem"), "cannot open the key file"},
        {fifo, "is not a regular file"},
        {folder, "is not a regular file"},
        {"/dev/zero", "is not a regular file"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.path);
        expectRefusal(rsaapi_test::runKeyd(dir, arguments(each.path)), each.words);
        EXPECT_FALSE(exists(socket)) << "a refused server leaves no socket";
    }
}

TEST_F(KeydServer, RefusesToStartWhereALiveServerListensAndLeavesItServing)
{
    KeydProcess first(dir, arguments(key));
    ASSERT_TRUE(first.started()) << first.log();
    const auto lock = identity(lockFile);
    ASSERT_NE(lock.second, 0u) << "the running server holds its lock file";

    expectRefusal(rsaapi_test::runKeyd(dir, arguments(key)), "already listening");
    expectServed();
    EXPECT_TRUE(first.running());
    EXPECT_EQ(identity(lockFile), lock) << "the refused server leaves the first one's lock file";
    // And that lock still keeps out the next one.
    expectRefusal(rsaapi_test::runKeyd(dir, arguments(key)), "already listening");

    EXPECT_EQ(first.stop(), 0);
    EXPECT_FALSE(exists(lockFile)) << "the server that held it removes it";
}

// Every start refused after the lock was taken, each for another reason, leaves no lock file.
TEST_F(KeydServer, RefusedStartLeavesNoLockFile)
{
    const rsaapi_test::TlsFiles tls(dir);
    ASSERT_TRUE(tls.ok()) << tls.problem();
    const TakenPort taken;
    ASSERT_NE(taken.port(), 0u);

    enum class AtPath { file, listener, nothing };
    struct Case {
        const char* name;
        AtPath atPath;
        std::vector<std::string> more;
        const char* words;
    };
    const Case cases[] = {
        {"a file that is no socket at the path", AtPath::file, {}, "is not a socket"},
        {"another program listening on the path", AtPath::listener, {}, "already listening"},
        {"a TLS address in use, after the Unix socket",
         AtPath::nothing,
         {"--listen", "tls:127.0.0.1:" + std::to_string(taken.port()), "--tls-cert",
          tls.server.cert, "--tls-key", tls.server.key, "--tls-ca", tls.ca},
         "cannot listen on tls:127.0.0.1:"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        std::unique_ptr<ForeignSocket> other;
        if (each.atPath == AtPath::file) {
            rsaapi_test::writeFile(socket, "someone's data", 0600);
        } else if (each.atPath == AtPath::listener) {
            other = std::make_unique<ForeignSocket>(socket, true);
            ASSERT_TRUE(other->ok());
        }
        expectRefusal(rsaapi_test::runKeyd(dir, arguments(key, each.more)), each.words);
        EXPECT_FALSE(exists(lockFile));
        EXPECT_EQ(exists(socket), each.atPath != AtPath::nothing) << "only what was there stays";
        other.reset();
        ::unlink(socket.c_str());
    }
}

TEST_F(KeydServer, RefusesASocketInAFolderThatDoesNotExist)
{
    const std::string missing = dir.file("missing");
    const std::vector<std::string> options = {
        "--key", key, "--listen", "unix:" + missing + "/keyd.sock", "--allow-uid", "0"};
    expectRefusal(rsaapi_test::runKeyd(dir, options),
                  "the folder '" + missing + "' does not exist");
    EXPECT_FALSE(exists(missing));
}

// A link planted where the socket or its lock file go, to a file of someone else's, is not
// followed: the server refuses to start, and the file keeps its mode and its bytes.
TEST_F(KeydServer, LinksPlantedAtTheSocketOrLockPathAreNotFollowed)
{
    const std::string target = dir.file("someone's.txt");
    for (const std::string& planted : {socket, lockFile}) {
        SCOPED_TRACE(planted);
        rsaapi_test::writeFile(target, "someone's data", 0640);
        ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
        expectRefusal(rsaapi_test::runKeyd(dir, arguments(key, {"--socket-mode", "0600"})),
                      planted == socket ? "is not a socket" : "cannot open the lock file");
        struct stat status {};
        ASSERT_EQ(::stat(target.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
        EXPECT_EQ(rsaapi_test::readFile(target), "someone's data");
        ASSERT_EQ(::lstat(planted.c_str(), &status), 0);
        EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link stays as it was";
        ASSERT_EQ(::unlink(planted.c_str()), 0);
    }
}

TEST_F(KeydServer, RefusesToStartOnASocketAnotherProgramListensOn)
{
    ForeignSocket other(socket, true);
    ASSERT_TRUE(other.ok());
    expectRefusal(rsaapi_test::runKeyd(dir, arguments(key)), "already listening");
    EXPECT_TRUE(exists(socket)) << "the other program's socket stays";
}

TEST_F(KeydServer, RefusesAPathThatIsNoSocketAndLeavesTheFile)
{
    rsaapi_test::writeFile(socket, "someone's data", 0600);
    expectRefusal(rsaapi_test::runKeyd(dir, arguments(key)), "is not a socket");
    EXPECT_EQ(rsaapi_test::readFile(socket), "someone's data");
}

TEST_F(KeydServer, ReplacesTheStaleSocketOfAServerThatDied)
{
    {
        ForeignSocket dead(socket, true);
        ASSERT_TRUE(dead.ok());
    }
    ASSERT_TRUE(exists(socket));
    KeydProcess server(dir, arguments(key));
    ASSERT_TRUE(server.started()) << server.log();
    EXPECT_NE(server.log().find("replaced the stale socket"), std::string::npos) << server.log();
    expectServed();
}

TEST_F(KeydServer, MisuseIsOneLineWithStatus2AndHelpGoesToStandardOutput)
{
    const ProgramRun misuse = rsaapi_test::runKeyd(dir, {"--key", key, "--listen", "tcp:x"});
    ASSERT_TRUE(misuse.exited);
    EXPECT_EQ(misuse.status, 2);
    EXPECT_EQ(rsaapi_test::occurrences(misuse.err, "\n"), 1) << misuse.err;

    const ProgramRun help = rsaapi_test::runKeyd(dir, {"--help"});
    ASSERT_TRUE(help.exited);
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.err.empty()) << help.err;
    for (const char* option : {"--key", "--listen", "--allow-uid", "--allow-gid", "--socket-mode",
                               "--max-connections", "--request-timeout"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
}

TEST_F(KeydServer, KeyUnder2048BitsWarnsAtStartAndOnReloadAlike)
{
    const std::string medium = rsaapi_test::copyKey(dir, "key_1024_a.pem", "medium.pem");
    const std::string warning = "[warning] the RSA key in '" + medium +
                                "' has only 1024 bits: 2048 or more are recommended";
    KeydProcess server(dir, arguments(medium));
    ASSERT_TRUE(server.started()) << server.log();
    EXPECT_EQ(rsaapi_test::occurrences(server.log(), warning), 1) << server.log();
    expectServed();

    rsaapi_test::copyKey(dir, "key_1024_b.pem", "medium.pem");
    server.signal(SIGHUP);
    ASSERT_TRUE(server.awaitLog("reloaded the key file on SIGHUP", rsaapi_test::kServedBound))
        << server.log();
    EXPECT_EQ(rsaapi_test::occurrences(server.log(), warning), 2) << server.log();
    expectServed();
}

TEST_F(KeydServer, SocketFileIsMadeWithTheAskedMode)
{
    for (const char* mode : {"0660", "0600"}) {
        SCOPED_TRACE(mode);
        KeydProcess server(dir, arguments(key, {"--socket-mode", mode}));
        ASSERT_TRUE(server.started()) << server.log();
        struct stat status {};
        ASSERT_EQ(::lstat(socket.c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, std::stoul(mode, nullptr, 8));
        EXPECT_EQ(server.stop(), 0);
    }
}

TEST_F(KeydServer, SigtermAndSigintStopItCleanlyAndRemoveTheSocket)
{
    for (const int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        KeydProcess server(dir, arguments(key));
        ASSERT_TRUE(server.started()) << server.log();
        // A client that holds a connection does not keep the server from stopping.
        rsaapi_test::UnixClient silent(socket);
        ASSERT_TRUE(silent.connected());
        expectServed();

        EXPECT_EQ(server.stop(number), 0) << server.log();
        EXPECT_FALSE(exists(socket));
        EXPECT_FALSE(exists(lockFile));
        EXPECT_NE(server.log().find(number == SIGTERM ? "stopping on SIGTERM"
                                                      : "stopping on SIGINT"),
                  std::string::npos);
        EXPECT_TRUE(silent.readToEnd(rsaapi_test::kServedBound).closed);
        EXPECT_NE(server.log().find("cut: the server is stopping"), std::string::npos);
    }
}

// Waits, at most `bound`, until the state of the process `pid` (as /proc shows it: S sleeping,
// T stopped, ...) is `state`.
bool awaitState(pid_t pid, char state, std::chrono::milliseconds bound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (rsaapi_test::statusField(pid, "State").rfind(std::string(1, state), 0) != 0) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A stop and a continue (SIGSTOP, SIGCONT, as a debugger or a job shell gives them) interrupt
// the event loop's wait, which is no error: the server serves on, and nothing but its records
// reaches standard error.
TEST_F(KeydServer, StopAndContinueAreNoErrorAndLeaveNoStrayLine)
{
    KeydProcess server(dir, arguments(key));
    ASSERT_TRUE(server.started()) << server.log();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(awaitState(server.pid(), 'S', rsaapi_test::kServedBound)) << "waiting";
        server.signal(SIGSTOP);
        ASSERT_TRUE(awaitState(server.pid(), 'T', rsaapi_test::kServedBound));
        server.signal(SIGCONT);
        ASSERT_TRUE(awaitState(server.pid(), 'S', rsaapi_test::kServedBound)) << "waiting again";
    }
    expectServed();
    EXPECT_EQ(server.stop(), 0) << server.log();
    const std::string log = server.log();
    EXPECT_EQ(log.find("Interrupted system call"), std::string::npos) << log;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // A record: its timestamp (standard error is no journal here), then its severity.
        const std::size_t stamp = line.find(' ');
        const bool dated = stamp != std::string::npos && stamp > 10 && line[4] == '-' &&
                           line[7] == '-' && line[10] == 'T';
        bool severity = false;
        for (const char* word : {" [info] ", " [warning] ", " [error] "}) {
            severity = severity || (dated && line.compare(stamp, std::strlen(word), word) == 0);
        }
        EXPECT_TRUE(severity) << "not a record: " << line;
    }
}

}  // namespace
