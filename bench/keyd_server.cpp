/*
 * Runs the key server program as a child process for as long as a KeydServer object lives. The
 * constructor writes the key and routes files to a scratch folder, builds the arguments, spawns
 * the program and polls its log until it reports that it listens. The log file is the link between
 * the two processes: the child's standard error goes there, and log() reads it back. The
 * constructor does not report failure by a result: m_started is set only once the server is ready.
 * The destructor asks the child to stop and kills it if it does not.
 */
#include "keyd_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "support/keyd_client.h"

extern char** environ;

namespace rsaapi_bench {
namespace {

// Bounds on the server's start and stop; generous, as the machine may be busy.
constexpr std::chrono::seconds kStartBound{20};
constexpr std::chrono::seconds kStopBound{10};
// The pause between two looks at the child, both while it starts and while it stops.
constexpr std::chrono::milliseconds kPollStep{5};

bool writeFile(const std::string& path, const std::string& bytes, mode_t mode)
{
    {
        // The inner block closes the file, and so writes out its buffer, before the mode is set.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            return false;
        }
    }
    return ::chmod(path.c_str(), mode) == 0;
}

// True once the process has been reaped or there is no such child to wait for; false if it still
// runs at the bound. WNOHANG makes waitpid return 0 at once for a running child, so the loop can
// watch the clock.
bool waitFor(pid_t pid, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || done < 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

}  // namespace

KeydServer::KeydServer(const std::string& program, const std::string& keyPem,
                       const KeydServerOptions& options)
{
    const std::string keyFile = m_folder.file("key.pem");
    m_socket = m_folder.file("keyd.sock");
    m_routesFile = m_folder.file("routes");
    m_logFile = m_folder.file("rsakeyd.log");
    // The routes line sends requests for 3000.0 to the Unix socket that the server is told to
    // listen on below.
    if (!writeFile(keyFile, keyPem, 0600) ||
        !writeFile(m_routesFile, "3000.0 unix:" + m_socket + " timeout=5\n", 0600)) {
        m_problem = "cannot write the key or routes file in " + m_folder.path();
        return;
    }

    std::vector<std::string> arguments = {program,
                                          "--key",
                                          keyFile,
                                          "--listen",
                                          "unix:" + m_socket,
                                          "--allow-uid",
                                          std::to_string(::getuid())};
    // The server uses the certificate from TlsFiles unless an RSA size is given, in which case an
    // extra one replaces it. Port 0 lets the system pick a free port, whose number is later taken
    // from the log.
    if (options.tls) {
        m_tls.reset(new rsaapi_test::TlsFiles(m_folder));
        m_serverCert = m_tls->server;
        if (!m_tls->ok() ||
            (options.tlsServerRsaBits > 0 &&
             !m_tls->makeExtraLeaf("rsa-server", "/O=rsaapi tests/CN=key server", "server",
                                   m_serverCert, options.tlsServerRsaBits))) {
            m_problem = m_tls->problem();
            return;
        }
        for (const std::string& argument :
             {std::string("--listen"), std::string("tls:127.0.0.1:0"), std::string("--tls-cert"),
              m_serverCert.cert, std::string("--tls-key"), m_serverCert.key,
              std::string("--tls-ca"), m_tls->ca}) {
            arguments.push_back(argument);
        }
    }
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    // These pointers lead into the strings of `arguments`, which must not change from here until
    // the spawn. posix_spawn finds the end of the list by the null.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Truncating matters because the start is recognised by text in this file.
    posix_spawn_file_actions_addopen(&actions, 2, m_logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The server gets the signals with their defaults, whatever this program set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
        sigaddset(&defaults, number);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags the mask and the default set stored above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns an error number instead of setting errno. The actions and attributes are
    // released before this test, so both outcomes free them.
    if (spawned != 0) {
        return;
    }
    m_pid = pid;

    // If the bound passes, the loop ends with m_started not set, but m_pid still names the child,
    // so the destructor stops it.
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = log();
        if (text.find("listening on ") != std::string::npos) {
            m_tlsPort = options.tls ? rsaapi_test::tlsPortInStartRecord(text, "127.0.0.1") : 0;
            // With TLS a start record without a readable port does not count as started, since no
            // route could be built from it.
            m_started = !options.tls || m_tlsPort != 0;
            return;
        }
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // The child has been reaped and its number may be reused, so the destructor must not
            // signal it.
            m_pid = -1;  // it ended: refused to start
            return;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

KeydServer::~KeydServer()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        // waitFor also reaps the child. After the bound SIGKILL follows, which a process cannot
        // catch or ignore, so the last wait needs no limit.
        if (!waitFor(m_pid, kStopBound)) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
}

// Gives the route with the client's certificate and key, for a server that demands both; empty
// when the server was set up without TLS.
std::string KeydServer::tlsRoute() const
{
    if (!m_tls) {
        return std::string();
    }
    return "tls:127.0.0.1:" + std::to_string(m_tlsPort) + " ca=" + m_tls->ca +
           " cert=" + m_tls->client.cert + " key=" + m_tls->client.key;
}

// Reads the whole file anew on each call, so it shows what the server has written so far; a file
// that cannot be opened gives an empty string.
std::string KeydServer::log() const
{
    std::ifstream in(m_logFile, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace rsaapi_bench
