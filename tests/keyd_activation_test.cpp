// rsakeyd under a service manager, with real processes: listening sockets handed over (by the
// test as a manager does, and by systemd-socket-activate), served and left in place at the
// stop so that a restart refuses no connection; the notifications, read from a datagram socket
// the test names in NOTIFY_SOCKET; the key as a credential, in a folder laid out as the manager
// lays it out.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "asn_phy_cmd.h"
#include "rsaapi.h"
#include "support/keyd_client.h"
#include "support/keyd_process.h"
#include "support/loopback_port.h"
#include "support/manager_sockets.h"
#include "support/ssh_fingerprint.h"
#include "support/test_keys.h"
#include "support/tls_files.h"
#include "support/under_memcheck.h"
// The message library's header last: Snacc's headers bring macros of their own.
#include "security_messages.h"

namespace {

using rsaapi_test::Descriptor;
using rsaapi_test::exists;
using rsaapi_test::KeydLaunch;
using rsaapi_test::KeydProcess;
using rsaapi_test::loopbackTcpSocket;
using rsaapi_test::NotifySocket;
using rsaapi_test::ScratchDir;
using rsaapi_test::unixSocket;

// Generous for slow (sanitizer, valgrind) builds: a bound on an exchange that should succeed.
constexpr std::chrono::seconds kExchangeBound{20};
constexpr int kRouteSeconds = 20;

bool isSocket(const std::string& path, ino_t* inode = nullptr)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return false;
    }
    if (inode != nullptr) {
        *inode = status.st_ino;
    }
    return true;
}

// The sanitizers' options, which a launcher that clears the environment must pass on.
std::vector<std::string> sanitizerVariables()
{
    std::vector<std::string> variables;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) {
            variables.push_back(std::string(name) + "=" + value);
        }
    }
    return variables;
}

class KeydActivation : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tls.ok()) << tls.problem();
        ASSERT_EQ(::setenv("RSAAPI_ROUTES", routes.c_str(), 1), 0);
    }

    std::vector<std::string> tlsOptions() const
    {
        return {"--tls-cert", tls.server.cert, "--tls-key", tls.server.key, "--tls-ca", tls.ca};
    }

    // The default key through the command channel, over TLS to 127.0.0.1:`port`: Exec's
    // result, and the modulus the answer carries.
    unsigned long askOverTls(std::uint16_t port, std::string& modulus)
    {
        rsaapi_test::replaceFile(routes, "3000.0 tls:127.0.0.1:" + std::to_string(port) +
                                             " ca=" + tls.ca + " cert=" + tls.client.cert +
                                             " key=" + tls.client.key +
                                             " timeout=" + std::to_string(kRouteSeconds) + "\n");
        const rsaapi_test::ChannelKey got =
            rsaapi_test::askChannelForKey(CProcID(3000, 0), kRouteSeconds);
        if (got.hasModulus) {
            modulus = got.modulus;
        }
        return got.result;
    }

    ScratchDir dir;
    const rsaapi_test::TlsFiles tls{dir};
    const std::string routes = dir.file("routes");
    const std::string socketPath = dir.file("keyd.sock");
    const std::string keyFile = rsaapi_test::copyKey(dir, "key_2048.pem", "key.pem");
    const RsaKey key = rsaapi_test::loadKey("key_2048.pem");
};

// What the manager hands over is served as --listen would be, and is never bound, locked or
// removed: the socket file is the manager's before, during and after the server.
TEST_F(KeydActivation, ServesTheSocketsAServiceManagerHandsOverAndLeavesThemInPlace)
{
    const Descriptor unixListener(unixSocket(socketPath, SOCK_STREAM));
    std::uint16_t port = 0;
    const Descriptor tcpListener(loopbackTcpSocket(port));
    ASSERT_GE(unixListener.get(), 0);
    ASSERT_GE(tcpListener.get(), 0);
    ino_t before = 0;
    ASSERT_TRUE(isSocket(socketPath, &before));

    KeydLaunch launch;
    launch.handedSockets = {unixListener.get(), tcpListener.get()};
    launch.fdNames = "unix:tls";
    std::vector<std::string> arguments = {"--key", keyFile, "--allow-uid", "0"};
    for (const std::string& option : tlsOptions()) {
        arguments.push_back(option);
    }
    KeydProcess server(dir, arguments, launch);
    ASSERT_TRUE(server.started()) << server.log();
    const std::string log = server.log();
    EXPECT_NE(log.find("listening on unix:" + socketPath +
                       " (handed over as 'unix'), tls:127.0.0.1:" + std::to_string(port) +
                       " (handed over as 'tls') with a 2048-bit RSA key"),
              std::string::npos)
        << log;
    EXPECT_EQ(server.tlsPort(), port) << log;

    const rsaapi_test::KeyFetch local = rsaapi_test::fetchKey(socketPath, kExchangeBound);
    ASSERT_TRUE(local.hasKey) << local.problem;
    EXPECT_EQ(local.key.modulus, key.modulus);
    std::string modulus;
    EXPECT_EQ(askOverTls(port, modulus), 0u) << server.log();
    EXPECT_EQ(modulus, key.modulus);
    EXPECT_FALSE(exists(socketPath + ".lock")) << "no lock file for the manager's socket";

    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
    ino_t after = 0;
    EXPECT_TRUE(isSocket(socketPath, &after)) << "SIGTERM removed the manager's socket file";
    EXPECT_EQ(after, before);
    EXPECT_FALSE(exists(socketPath + ".lock"));
    EXPECT_EQ(rsaapi_test::occurrences(server.log(), "key sent"), 2) << server.log();
}

// The manager keeps the socket while the service restarts (a new key here): a client that
// connects between the two servers waits in the socket's queue and gets the new key.
TEST_F(KeydActivation, ARestartBetweenTwoServersRefusesNoConnection)
{
    const Descriptor listener(unixSocket(socketPath, SOCK_STREAM));
    ASSERT_GE(listener.get(), 0);
    KeydLaunch launch;
    launch.handedSockets = {listener.get()};
    launch.fdNames = "unix";
    {
        KeydProcess first(dir, {"--key", keyFile, "--allow-uid", "0"}, launch);
        ASSERT_TRUE(first.started()) << first.log();
        ASSERT_TRUE(rsaapi_test::fetchKey(socketPath, kExchangeBound).hasKey);
        ASSERT_EQ(first.stop(SIGTERM), 0) << first.log();
    }

    // No server runs now: the connection is queued, not refused.
    rsaapi_test::UnixClient waiting(socketPath);
    ASSERT_TRUE(waiting.connected()) << "refused while the service restarted";
    ASSERT_TRUE(waiting.send(rsaapi_test::requestBytes()));

    const std::string newKeyFile = rsaapi_test::copyKey(dir, "key_1024_b.pem", "new.pem");
    KeydProcess second(dir, {"--key", newKeyFile, "--allow-uid", "0"}, launch);
    ASSERT_TRUE(second.started()) << second.log();
    const rsaapi_test::StreamClient::Received received = waiting.readToEnd(kExchangeBound);
    rsaapi_wire::Frame answer;
    ASSERT_TRUE(rsaapi_test::parseAnswer(received.bytes, answer)) << second.log();
    RsaKey served;
    ASSERT_TRUE(rsaapi_test::keyOfAnswer(answer.body, served)) << second.log();
    EXPECT_EQ(served.modulus, rsaapi_test::loadKey("key_1024_b.pem").modulus);
}

// systemd's own tool hands a Unix and a TCP socket over on the first connection, as the socket
// unit does; that connection is served, and so are the later ones on either socket.
TEST_F(KeydActivation, SystemdSocketActivateStartsItWithAUnixAndATcpSocket)
{
    NotifySocket notify(dir);
    ASSERT_TRUE(notify.ok());
    std::uint16_t port = 0;
    {
        // A port free a moment ago; the tool takes no port 0.
        const Descriptor reserved(loopbackTcpSocket(port, false));
        ASSERT_GE(reserved.get(), 0);
    }
    KeydLaunch launch;
    launch.launcher = {SYSTEMD_SOCKET_ACTIVATE, "--listen=" + socketPath,
                       "--listen=127.0.0.1:" + std::to_string(port), "--fdname=unix:tls",
                       "--setenv=" + notify.variable()};
    for (const std::string& variable : sanitizerVariables()) {
        launch.launcher.push_back("--setenv=" + variable);
    }
    launch.awaitListening = false;
    std::vector<std::string> arguments = {"--key", keyFile, "--allow-uid", "0"};
    for (const std::string& option : tlsOptions()) {
        arguments.push_back(option);
    }
    KeydProcess server(dir, arguments, launch);
    // The launcher names each socket once it listens (its file exists from the bind, before).
    ASSERT_TRUE(server.awaitLog("Listening on ", kExchangeBound, 2)) << server.log();
    ASSERT_TRUE(isSocket(socketPath)) << server.log();

    // The first connection starts the server, which answers it.
    const rsaapi_test::KeyFetch first = rsaapi_test::fetchKey(socketPath, kExchangeBound);
    ASSERT_TRUE(first.hasKey) << first.problem << "\n" << server.log();
    EXPECT_EQ(first.key.modulus, key.modulus);
    ASSERT_TRUE(server.awaitStarted()) << server.log();
    EXPECT_NE(notify.awaitMessage("READY=1").find("STATUS=serving a 2048-bit RSA key"),
              std::string::npos)
        << notify.seen();
    EXPECT_NE(server.log().find("(handed over as 'tls')"), std::string::npos) << server.log();
    std::string modulus;
    EXPECT_EQ(askOverTls(port, modulus), 0u) << server.log();
    EXPECT_EQ(modulus, key.modulus);

    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
    EXPECT_NE(notify.awaitMessage("STOPPING=1"), "") << notify.seen();
    EXPECT_TRUE(isSocket(socketPath)) << "the socket is the manager's to remove";
    EXPECT_FALSE(exists(socketPath + ".lock"));
}

// The fingerprint the server's records give its key of `bits` bits ("SHA256:..."), from the
// last record that names one; empty when none does.
std::string servedFingerprint(const std::string& log, int bits)
{
    const std::string marker = std::to_string(bits) + "-bit RSA key SHA256:";
    const std::size_t at = log.rfind(marker);
    if (at == std::string::npos) {
        return std::string();
    }
    const std::size_t start = at + marker.size() - std::string("SHA256:").size();
    const std::size_t end = log.find_first_of("; \n", start);
    return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// READY=1 once it serves, RELOADING=1 then READY=1 around a reload (also one that fails),
// STOPPING=1 at the stop; the status names the key's size, its fingerprint and the exchanges
// served, and after a failed reload why it failed, until a reload succeeds.
TEST_F(KeydActivation, TellsTheServiceManagerWhenItIsReadyReloadsAndStops)
{
    NotifySocket notify(dir);
    ASSERT_TRUE(notify.ok());
    KeydLaunch launch;
    launch.environment = {notify.variable()};
    KeydProcess server(
        dir, {"--key", keyFile, "--listen", "unix:" + socketPath, "--allow-uid", "0"}, launch);
    ASSERT_TRUE(server.started()) << server.log();
    const std::string first = servedFingerprint(server.log(), 2048);
    ASSERT_NE(first, "") << server.log();
    EXPECT_EQ(first, rsaapi_test::sshKeygenFingerprint(keyFile));
    ASSERT_EQ(notify.next(kExchangeBound),
              "READY=1\nSTATUS=serving a 2048-bit RSA key " + first + "; 0 exchanges served");

    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(rsaapi_test::fetchKey(socketPath, kExchangeBound).hasKey);
    }
    EXPECT_NE(notify.awaitMessage("3 exchanges served"), "") << notify.seen();

    // A reload to a new key of another size.
    rsaapi_test::writeFile(keyFile, rsaapi_test::readFile(rsaapi_test::dataPath("key_1024_a.pem")));
    server.signal(SIGHUP);
    const std::string reloading = notify.awaitMessage("RELOADING=1");
    EXPECT_NE(reloading.find("\nMONOTONIC_USEC="), std::string::npos) << notify.seen();
    const std::string next = notify.next(kExchangeBound);
    const std::string second = servedFingerprint(server.log(), 1024);
    ASSERT_NE(second, "") << server.log();
    EXPECT_EQ(second, rsaapi_test::sshKeygenFingerprint(keyFile));
    EXPECT_NE(second, first);
    EXPECT_EQ(next, "READY=1\nSTATUS=serving a 1024-bit RSA key " + second + "; 3 exchanges served")
        << notify.seen();

    // A reload that fails keeps the old key, and the server is ready again all the same; its
    // status says why (the line rsakeyd --check prints for the file) until a reload succeeds.
    rsaapi_test::writeFile(keyFile, "not a key\n");
    const rsaapi_test::ProgramRun check = rsaapi_test::runKeyd(dir, {"--check", "--key", keyFile});
    ASSERT_EQ(check.status, 1) << check.err;
    ASSERT_EQ(check.err.rfind("rsakeyd: ", 0), 0u) << check.err;
    const std::string reason = check.err.substr(9, check.err.find('\n') - 9);
    server.signal(SIGHUP);
    EXPECT_NE(notify.awaitMessage("RELOADING=1"), "") << notify.seen();
    const std::string refused = "; last reload refused: " + reason;
    EXPECT_EQ(notify.next(kExchangeBound), "READY=1\nSTATUS=serving a 1024-bit RSA key " + second +
                                               "; 3 exchanges served" + refused)
        << notify.seen();
    ASSERT_TRUE(rsaapi_test::fetchKey(socketPath, kExchangeBound).hasKey);
    EXPECT_EQ(notify.awaitMessage("4 exchanges served"),
              "STATUS=serving a 1024-bit RSA key " + second + "; 4 exchanges served" + refused)
        << notify.seen();

    rsaapi_test::writeFile(keyFile, rsaapi_test::readFile(rsaapi_test::dataPath("key_1024_a.pem")));
    server.signal(SIGHUP);
    EXPECT_NE(notify.awaitMessage("RELOADING=1"), "") << notify.seen();
    EXPECT_EQ(notify.next(kExchangeBound),
              "READY=1\nSTATUS=serving a 1024-bit RSA key " + second + "; 4 exchanges served")
        << "a good reload ends the refusal's status: " << notify.seen();

    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
    EXPECT_EQ(notify.awaitMessage("STOPPING=1"), "STOPPING=1\nSTATUS=stopping on SIGTERM")
        << notify.seen();
    EXPECT_FALSE(exists(socketPath)) << "its own socket file is removed as before";
}

// A manager that reads no notifications, its queue full before the server starts: the server
// serves all the same, its READY=1 arrives once the queue has room, and with the queue full
// again, SIGTERM ends it within its second.
TEST_F(KeydActivation, AServiceManagerThatReadsNothingNeverHoldsTheServer)
{
    NotifySocket notify(dir);
    ASSERT_TRUE(notify.ok());
    ASSERT_GT(notify.fill(), 0);
    KeydLaunch launch;
    launch.environment = {notify.variable()};
    KeydProcess server(
        dir, {"--key", keyFile, "--listen", "unix:" + socketPath, "--allow-uid", "0"}, launch);
    ASSERT_TRUE(server.started()) << server.log();
    for (int i = 0; i < 3; ++i) {
        const rsaapi_test::KeyFetch fetch = rsaapi_test::fetchKey(socketPath, kExchangeBound);
        EXPECT_TRUE(fetch.hasKey) << fetch.problem;
    }

    EXPECT_GT(notify.drain(), 0);
    std::string ready;
    for (const std::string& message : notify.drained()) {
        ready = message.rfind("READY=1\n", 0) == 0 ? message : ready;
    }
    if (ready.empty()) {
        ready = notify.awaitMessage("READY=1");
    }
    EXPECT_EQ(ready.rfind("READY=1\nSTATUS=serving a 2048-bit RSA key ", 0), 0u) << notify.seen();

    ASSERT_GT(notify.fill(), 0);
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
    // The server promises its end within 1 s of SIGTERM; the bound leaves room for a slow build.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(3));
    EXPECT_NE(server.log().find("stopping on SIGTERM"), std::string::npos) << server.log();
}

// A descriptor the manager hands over that is no listening stream socket: the server says which
// and does not start.
TEST_F(KeydActivation, RefusesToStartOnAHandedOverSocketItCannotServe)
{
    struct Case {
        const char* name;
        int fd;
    };
    const Descriptor datagram(unixSocket(dir.file("datagram.sock"), SOCK_DGRAM));
    std::uint16_t port = 0;
    const Descriptor notListening(loopbackTcpSocket(port, false));
    ASSERT_GE(datagram.get(), 0);
    ASSERT_GE(notListening.get(), 0);
    for (const Case& each : {Case{"a Unix datagram socket", datagram.get()},
                             Case{"a TCP socket that does not listen", notListening.get()}}) {
        SCOPED_TRACE(each.name);
        KeydLaunch launch;
        launch.handedSockets = {each.fd};
        launch.fdNames = "odd";
        const rsaapi_test::ProgramRun run = rsaapi_test::runKeyd(
            dir, {"--key", keyFile, "--allow-uid", "0"}, rsaapi_test::kServerStartBound, launch);
        ASSERT_TRUE(run.exited) << run.err;
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.err, "rsakeyd: the service manager handed over descriptor 3 ('odd'), which "
                           "is neither a listening Unix nor TCP stream socket\n");
    }
}

// LISTEN_FDS naming more descriptors than are open: the server names the missing ones and does
// not start, instead of asking for --listen.
TEST_F(KeydActivation, RefusesToStartWhenDescriptorsTheManagerNamesAreNotOpen)
{
    struct Case {
        const char* descriptors;  // shell redirections: which of 3 to 7 are open
        const char* refusal;
    };
    const Case cases[] = {
        {"3>&- 4>&- 5>&- 6>&- 7>&-", "descriptors 3, 4, 5, 6 and 7 are not open"},
        {"3</dev/null 4</dev/null 5>&- 6>&- 7>&-", "descriptors 5, 6 and 7 are not open"},
        {"3</dev/null 4</dev/null 5</dev/null 6</dev/null 7>&-", "descriptor 7 is not open"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.descriptors);
        // The shell sets the descriptors up and names itself, which the server becomes, in
        // LISTEN_PID, as a manager does.
        KeydLaunch launch;
        launch.launcher = {"/bin/sh", "-c",
                           std::string("exec ") + each.descriptors +
                               "; exec env LISTEN_FDS=5 LISTEN_PID=$$ \"$0\" \"$@\""};
        const rsaapi_test::ProgramRun run = rsaapi_test::runKeyd(
            dir, {"--key", keyFile, "--allow-uid", "0"}, rsaapi_test::kServerStartBound, launch);
        ASSERT_TRUE(run.exited) << run.err;
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.err, std::string("rsakeyd: the service manager names 5 sockets "
                                       "(LISTEN_FDS=5), but ") +
                               each.refusal + "\n");
    }
}

// The key as a credential: the manager copies it into a folder of its own (mode 0500) as a file
// of the service's user with mode 0400, and names the folder in CREDENTIALS_DIRECTORY. (Its
// other form, root's with an access list for the service's user, is keyd_key_file_test's.)
TEST_F(KeydActivation, ServesTheKeyFromACredentialAsTheManagerLaysItOut)
{
    const std::string credentials = dir.file("credentials");
    ASSERT_EQ(::mkdir(credentials.c_str(), 0700), 0);
    const std::string credential = credentials + "/keyd.pem";
    rsaapi_test::writeFile(credential, rsaapi_test::readFile(rsaapi_test::dataPath("key_2048.pem")),
                           0400);
    ASSERT_EQ(::chmod(credentials.c_str(), 0500), 0);
    KeydLaunch launch;
    launch.environment = {"CREDENTIALS_DIRECTORY=" + credentials};
    KeydProcess server(
        dir, {"--key", credential, "--listen", "unix:" + socketPath, "--allow-uid", "0"}, launch);
    ASSERT_TRUE(server.started()) << server.log();
    const rsaapi_test::KeyFetch fetched = rsaapi_test::fetchKey(socketPath, kExchangeBound);
    ASSERT_TRUE(fetched.hasKey) << fetched.problem;
    EXPECT_EQ(fetched.key.modulus, key.modulus);
    // A reload reads the credential again (the manager replaces it only at a restart).
    server.signal(SIGHUP);
    EXPECT_TRUE(
        server.awaitLog("reloaded the key file on SIGHUP: a 2048-bit RSA key", kExchangeBound))
        << server.log();
    EXPECT_EQ(server.stop(SIGTERM), 0);
    ASSERT_EQ(::chmod(credentials.c_str(), 0700), 0);  // so the scratch folder can go
}

// Stalled TLS handshakes: each has sent its ClientHello (offering P-384 alone) and sends
// nothing more, so the server holds its ephemeral key for as long as the handshake lasts.
class StalledHandshakes {
public:
    StalledHandshakes() : m_context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free)
    {
        if (m_context) {
            SSL_CTX_set_min_proto_version(m_context.get(), TLS1_3_VERSION);
            SSL_CTX_set1_groups_list(m_context.get(), "P-384");
            SSL_CTX_set_verify(m_context.get(), SSL_VERIFY_NONE, nullptr);
        }
    }
    StalledHandshakes(const StalledHandshakes&) = delete;
    StalledHandshakes& operator=(const StalledHandshakes&) = delete;

    // Opens `count` more to 127.0.0.1:`port`; false when one cannot be.
    bool open(std::uint16_t port, int count)
    {
        for (int i = 0; i < count && m_context; ++i) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            m_sockets.push_back(std::make_unique<Descriptor>(::socket(AF_INET, SOCK_STREAM, 0)));
            const int fd = m_sockets.back()->get();
            m_ssl.emplace_back(SSL_new(m_context.get()), SSL_free);
            if (fd < 0 || !m_ssl.back() ||
                ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
                return false;
            }
            // Makes the ClientHello in memory and sends it: the server's answer is never read,
            // so the handshake stays where it is however soon that answer comes.
            SSL* ssl = m_ssl.back().get();
            BIO* in = BIO_new(BIO_s_mem());
            BIO* out = BIO_new(BIO_s_mem());
            if (in == nullptr || out == nullptr) {
                BIO_free(in);
                BIO_free(out);
                return false;
            }
            SSL_set_bio(ssl, in, out);  // the SSL owns both from here
            SSL_set_connect_state(ssl);
            SSL_do_handshake(ssl);  // wants the server's answer, which the memory never holds
            char* hello = nullptr;
            const long helloBytes = BIO_get_mem_data(out, &hello);
            if (helloBytes <= 0 || ::send(fd, hello, static_cast<std::size_t>(helloBytes),
                                          MSG_NOSIGNAL) != static_cast<ssize_t>(helloBytes)) {
                return false;
            }
        }
        return static_cast<bool>(m_context);
    }

    // Waits (each within `bound`) for the server's first record on every connection opened so
    // far: how many began with an alert (the handshake failed) rather than the server's
    // handshake flight.
    int alerts(std::chrono::milliseconds bound) const
    {
        int failed = 0;
        for (const auto& socket : m_sockets) {
            pollfd watch{socket->get(), POLLIN, 0};
            unsigned char type = 0;
            if (::poll(&watch, 1, static_cast<int>(bound.count())) != 1 ||
                ::recv(socket->get(), &type, 1, MSG_PEEK | MSG_DONTWAIT) != 1 || type != 0x16) {
                ++failed;
            }
        }
        return failed;
    }

private:
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> m_context;
    std::vector<std::unique_ptr<Descriptor>> m_sockets;
    std::vector<std::unique_ptr<SSL, void (*)(SSL*)>> m_ssl;
};

// The packaged setup: the TCP socket is the service manager's. Its TLS handshakes count in the
// secure heap's size like those of --listen, so a large startups pool full of stalled
// handshakes runs into no allocation failure.
TEST_F(KeydActivation, AHandedOverTlsSocketGetsASecureHeapForAFullStartupsPool)
{
    if (rsaapi_test::underMemcheck()) {
        GTEST_SKIP() << "a flood of handshakes from a test process under memcheck, which runs far "
                        "too slowly to hold them; the other builds run it";
    }
    constexpr int kHandshakes = 1500;
    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GT(limit.rlim_cur, static_cast<rlim_t>(kHandshakes + 64)) << "too few descriptors";

    std::uint16_t port = 0;
    const Descriptor tcpListener(loopbackTcpSocket(port));
    ASSERT_GE(tcpListener.get(), 0);
    ASSERT_EQ(::listen(tcpListener.get(), 4096), 0);  // room for the burst of connections
    KeydLaunch launch;
    launch.handedSockets = {tcpListener.get()};
    // One TLS thread: the pools' limits hold for each, and this one holds every handshake.
    std::vector<std::string> arguments = {"--key",
                                          keyFile,
                                          "--max-connections",
                                          "16",
                                          "--max-startups",
                                          "4096:30:4096",
                                          "--per-source-max-startups",
                                          "4096",
                                          "--request-timeout",
                                          "120",
                                          "--tls-threads",
                                          "1"};
    for (const std::string& option : tlsOptions()) {
        arguments.push_back(option);
    }
    KeydProcess server(dir, arguments, launch);
    ASSERT_TRUE(server.started()) << server.log();

    // In bursts the TLS thread's queue of new connections (a listen queue's worth) holds
    // however slowly a loaded machine runs its handshakes: each burst is answered before the
    // next, and every handshake stays alive to the end.
    constexpr int kBurst = 250;
    static_assert(kHandshakes % kBurst == 0, "whole bursts");
    StalledHandshakes stalled;
    for (int opened = 0; opened < kHandshakes; opened += kBurst) {
        ASSERT_TRUE(stalled.open(port, kBurst))
            << "after " << opened << " handshakes: " << std::strerror(errno) << "\n"
            << server.log().substr(0, 4000);
        ASSERT_EQ(stalled.alerts(kExchangeBound), 0)
            << "after " << opened + kBurst << " handshakes\n"
            << server.log().substr(0, 4000);
    }
    // The heap still has room for a client of ours.
    std::string modulus;
    EXPECT_EQ(askOverTls(port, modulus), 0u);
    EXPECT_EQ(server.stop(SIGTERM), 0);
    const std::string log = server.log();
    EXPECT_EQ(log.find("malloc failure"), std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(log.find("the secure heap is exhausted"), std::string::npos) << log.substr(0, 4000);
}

}  // namespace
