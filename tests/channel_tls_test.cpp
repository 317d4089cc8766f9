// Exec over a tls route when there is no key server to speak to: route files that cannot be
// used, nobody listening, a peer that never answers the handshake and peers that do not speak
// TLS, each with its own code and a record that says why; the route's context kept between
// exchanges until one of its files changes, and lent to one exchange at a time; and resolving a
// route's host.
#include "asn_phy_cmd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "host_lookup.h"
#include "key_server_target.h"
#include "openssl_holders.h"
#include "support/channel_peer.h"
#include "support/log_capture.h"
#include "support/loopback_port.h"
#include "support/test_keys.h"
#include "support/tls_files.h"
#include "tls_client_context.h"
// The message library's header last: Snacc's headers bring macros of their own.
#include "security_messages.h"

namespace {

using rsaapi_test::closedLoopbackPort;
using rsaapi_test::LogCapture;

// A TCP socket of this process on 127.0.0.1, on a port the system chose. With a reply, a thread
// accepts each connection, sends the reply and closes; without one, nothing accepts and the
// kernel only queues the connections. Closed, and its thread joined, when it ends.
class LoopbackListener {
public:
    explicit LoopbackListener(bool accepting, std::string reply = std::string())
        : m_fd(rsaapi_test::loopbackTcpSocket(m_port))
    {
        if (m_fd < 0) {
            return;
        }
        if (accepting) {
            m_thread = std::thread([this, reply] { serve(reply); });
        }
    }
    ~LoopbackListener()
    {
        m_stop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port() const { return m_port; }
    int fd() const { return m_fd; }

private:
    void serve(const std::string& reply)
    {
        while (!m_stop.load()) {
            pollfd wait{m_fd, POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0) {
                continue;
            }
            const int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            if (!reply.empty()) {
                ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::shutdown(client, SHUT_WR);
            // What the client sent is read before closing, so it sees the reply, not a reset.
            char chunk[4096];
            pollfd readable{client, POLLIN, 0};
            while (::poll(&readable, 1, 1000) > 0 && ::recv(client, chunk, sizeof chunk, 0) > 0) {
            }
            ::close(client);
        }
    }

    std::uint16_t m_port = 0;  // before m_fd, which is made with it
    int m_fd;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A TLS server of this process on 127.0.0.1 that presents `certificate`, reads one request
// frame on each connection and answers with `reply`: in one TLS record, or with its first
// `split` bytes in a record of their own and the rest in another. It asks each client for its
// certificate, takes whatever comes, and notes its subject and the key-exchange groups its hello
// offers. Every socket wait is bounded;
// closed, and its thread joined, when it ends.
class TlsAnswerer {
public:
    TlsAnswerer(const rsaapi_test::TlsCertificate& certificate, std::string reply,
                std::size_t split = 0)
        : m_context(SSL_CTX_new(TLS_server_method())), m_listener(false)
    {
        if (!m_context ||
            SSL_CTX_use_certificate_chain_file(m_context.get(), certificate.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_context.get(), certificate.key.c_str(),
                                        SSL_FILETYPE_PEM) != 1) {
            m_context.reset();
            return;
        }
        SSL_CTX_set_verify(m_context.get(), SSL_VERIFY_PEER,
                           [](int, X509_STORE_CTX*) { return 1; });
        m_thread = std::thread([this, reply, split] {
            // A client that has its answer may close before the rest of a split reply or the
            // shutdown is written: that write fails here rather than end the test's process.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            serve(reply, split);
        });
    }
    ~TlsAnswerer()
    {
        m_stop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    TlsAnswerer(const TlsAnswerer&) = delete;
    TlsAnswerer& operator=(const TlsAnswerer&) = delete;

    bool ok() const { return m_context != nullptr && m_listener.port() != 0; }
    std::uint16_t port() const { return m_listener.port(); }
    // The subjects of the clients' certificates, one for each handshake, as the openssl tool
    // prints them with -nameopt RFC2253 ("none" for a client without one).
    std::vector<std::string> subjects() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_subjects;
    }
    // The key-exchange groups each client's hello offered, as NIDs in its order of preference.
    std::vector<std::vector<int>> offeredGroups() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_groups;
    }

private:
    void serve(const std::string& reply, std::size_t split)
    {
        while (!m_stop.load()) {
            pollfd wait{m_listener.fd(), POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0) {
                continue;
            }
            const int client = ::accept(m_listener.fd(), nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            const timeval bound{10, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
            answer(client, reply, split);
            ERR_clear_error();
            ::close(client);
        }
        ERR_clear_error();
    }

    void answer(int client, const std::string& reply, std::size_t split)
    {
        const std::unique_ptr<SSL, rsaapi_wire::SslFree> ssl(SSL_new(m_context.get()));
        if (!ssl || SSL_set_fd(ssl.get(), client) != 1 || SSL_accept(ssl.get()) != 1) {
            return;
        }
        noteSubject(ssl.get());
        rsaapi_wire::FrameReader request;
        char chunk[1024];
        while (request.state() == rsaapi_wire::FrameReader::State::incomplete) {
            const int got = SSL_read(ssl.get(), chunk, sizeof chunk);
            if (got <= 0) {
                return;
            }
            std::size_t used = 0;
            request.feed(chunk, static_cast<std::size_t>(got), used);
        }
        const std::size_t first = split == 0 ? reply.size() : split;
        if (SSL_write(ssl.get(), reply.data(), static_cast<int>(first)) <= 0) {
            return;
        }
        if (first < reply.size()) {
            SSL_write(ssl.get(), reply.data() + first, static_cast<int>(reply.size() - first));
        }
        SSL_shutdown(ssl.get());
    }

    void noteSubject(SSL* ssl)
    {
        std::string subject = "none";
        const X509* certificate = SSL_get0_peer_certificate(ssl);
        const std::unique_ptr<BIO, rsaapi_wire::BioFree> text(BIO_new(BIO_s_mem()));
        if (certificate != nullptr && text &&
            X509_NAME_print_ex(text.get(), X509_get_subject_name(certificate), 0,
                               XN_FLAG_RFC2253) >= 0) {
            char* bytes = nullptr;
            const long size = BIO_get_mem_data(text.get(), &bytes);
            subject.assign(bytes, static_cast<std::size_t>(size));
        }
        const long count = SSL_get1_groups(ssl, nullptr);
        std::vector<int> groups(static_cast<std::size_t>(count > 0 ? count : 0));
        if (!groups.empty()) {
            SSL_get1_groups(ssl, groups.data());
        }
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_subjects.push_back(subject);
        m_groups.push_back(groups);
    }

    std::unique_ptr<SSL_CTX, rsaapi_wire::SslContextFree> m_context;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_subjects;
    std::vector<std::vector<int>> m_groups;
    LoopbackListener m_listener;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class ExecOverTls : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tls.ok()) << tls.problem();
        ASSERT_EQ(::setenv("RSAAPI_ROUTES", routes.c_str(), 1), 0);
    }

    void route(std::uint16_t port, const std::string& files, int timeoutSeconds = 20)
    {
        rsaapi_test::replaceFile(
            routes, "# a key server elsewhere\n3000.0 tls:127.0.0.1:" + std::to_string(port) + " " +
                        files + " timeout=" + std::to_string(timeoutSeconds) + "\n");
    }
    std::string goodFiles() const
    {
        return "ca=" + tls.ca + " cert=" + tls.client.cert + " key=" + tls.client.key;
    }

    unsigned long askForKey()
    {
        const asn_security::AsnGetRsaKeyReq request;
        asn_security::AsnGetRsaKeyRsp response;
        return CAsnPhyCmd::Exec(rsaapi_wire::kCommandGetRsaKey, request, response, CProcID(3000, 0),
                                60, 0, 0);
    }

    // The one error record of the exchange.
    static std::string recordOf(const LogCapture& log, unsigned long code)
    {
        const auto records = log.records();
        EXPECT_EQ(records.size(), 1u);
        if (records.empty()) {
            return std::string();
        }
        EXPECT_EQ(records[0].code, static_cast<unsigned int>(code));
        const std::string start = "route of 3000.0 (routes file line 2): TLS with 127.0.0.1:";
        EXPECT_EQ(records[0].text.rfind(start, 0), 0u) << records[0].text;
        return records[0].text;
    }

    // Route files of a test's own, that it may change: copies of the authority and of the
    // client's certificate and key (mode 0600), named after `name`.
    struct RouteCopies {
        std::string ca;
        std::string cert;
        std::string key;
        std::string files() const { return "ca=" + ca + " cert=" + cert + " key=" + key; }
    };
    RouteCopies copyRouteFiles(const std::string& name)
    {
        const RouteCopies copies{dir.file(name + "-ca.pem"), dir.file(name + "-app.pem"),
                                 dir.file(name + "-app.key")};
        overwrite(copies.ca, tls.ca);
        overwrite(copies.cert, tls.client.cert);
        overwrite(copies.key, tls.client.key);
        EXPECT_EQ(::chmod(copies.key.c_str(), 0600), 0);
        return copies;
    }
    // Writes the bytes of the file at `from` over those of `to`, in place: the same file, with
    // its mode, and new contents.
    static void overwrite(const std::string& to, const std::string& from)
    {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        EXPECT_TRUE(in.good() && out.good()) << from << " to " << to;
    }

    rsaapi_test::ScratchDir dir;
    const rsaapi_test::TlsFiles tls{dir};
    const std::string routes = dir.file("routes");
};

TEST_F(ExecOverTls, RouteFilesThatCannotBeUsedAreNamed)
{
    const std::string text = dir.file("text.pem");
    {
        std::ofstream(text) << "not PEM at all\n";
    }
    // A key file open to its owner only, so that its text is what is refused.
    const std::string textKey = dir.file("text.key");
    {
        std::ofstream(textKey) << "not PEM at all\n";
    }
    ASSERT_EQ(::chmod(textKey.c_str(), 0600), 0);
    struct Case {
        std::string files;
        const char* words;
    };
    const Case cases[] = {
        {"ca=" + dir.file("missing.pem") + " cert=" + tls.client.cert + " key=" + tls.client.key,
         "cannot use the authority file"},
        {"ca=" + text + " cert=" + tls.client.cert + " key=" + tls.client.key,
         "cannot use the authority file"},
        {"ca=" + tls.ca + " cert=" + dir.file("missing.pem") + " key=" + tls.client.key,
         "cannot use the certificate file"},
        {"ca=" + tls.ca + " cert=" + tls.client.cert + " key=" + textKey,
         "cannot use the key file"},
        {"ca=" + tls.ca + " cert=" + tls.client.cert + " key=" + tls.secondClient.key,
         "does not match the certificate"},
    };
    // Judged before any connection: nothing needs to listen.
    const std::uint16_t port = closedLoopbackPort();
    for (const Case& each : cases) {
        SCOPED_TRACE(each.words);
        route(port, each.files);
        const LogCapture log;
        EXPECT_EQ(askForKey(), CAsnPhyCmd::kTlsFilesUnusable);
        const std::string record = recordOf(log, CAsnPhyCmd::kTlsFilesUnusable);
        EXPECT_NE(record.find(each.words), std::string::npos) << record;
    }
}

TEST_F(ExecOverTls, NobodyListeningCannotConnect)
{
    route(closedLoopbackPort(), goodFiles());
    const LogCapture log;
    EXPECT_EQ(askForKey(), CAsnPhyCmd::kCannotConnect);
    EXPECT_NE(recordOf(log, CAsnPhyCmd::kCannotConnect).find("Connection refused"),
              std::string::npos);
}

TEST_F(ExecOverTls, PeerThatNeverAnswersTheHandshakeTimesOutWithinTheRoutesTimeout)
{
    const LoopbackListener silent(false);  // the kernel completes the connection; nobody reads
    route(silent.port(), goodFiles(), 2);
    const LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(askForKey(), CAsnPhyCmd::kTimedOut);
    // A bound, with room for a slow build: the route's two seconds, not the caller's sixty.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // In the handshake (or, in a slow build, while still connecting).
    EXPECT_NE(recordOf(log, CAsnPhyCmd::kTimedOut).find("within the timeout"), std::string::npos);
}

TEST_F(ExecOverTls, PeersThatDoNotSpeakTlsFailTheHandshake)
{
    struct Case {
        std::string reply;
        const char* words;
    };
    const Case cases[] = {
        {"HTTP/1.0 400 Bad Request\r\n\r\n", "the handshake failed"},
        {"", "closed the connection during the handshake"},
        // A frame of the channel, as a key server on a plain socket would answer.
        {std::string("RK\x01\x02", 4) + std::string(16, '\0'), "the handshake failed"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.words);
        const LoopbackListener peer(true, each.reply);
        route(peer.port(), goodFiles());
        const LogCapture log;
        EXPECT_EQ(askForKey(), CAsnPhyCmd::kTlsHandshakeFailed);
        const std::string record = recordOf(log, CAsnPhyCmd::kTlsHandshakeFailed);
        EXPECT_NE(record.find(each.words), std::string::npos) << record;
    }
}

// A route's ca, cert or key that is a FIFO would hold the call until somebody wrote to it: each
// is refused at once as not a regular file, and the record names it.
TEST_F(ExecOverTls, RouteFileThatIsAFifoIsRefusedAtOnceAndNamed)
{
    const std::string fifo = dir.file("fifo.pem");
    ASSERT_TRUE(rsaapi_test::makeFifo(fifo));
    struct Case {
        const char* name;
        std::string files;
        const char* words;
    };
    const Case cases[] = {
        {"ca", "ca=" + fifo + " cert=" + tls.client.cert + " key=" + tls.client.key,
         "cannot use the authority file '"},
        {"cert", "ca=" + tls.ca + " cert=" + fifo + " key=" + tls.client.key,
         "cannot use the certificate file '"},
        {"key", "ca=" + tls.ca + " cert=" + tls.client.cert + " key=" + fifo,
         "cannot use the key file '"},
    };
    const std::uint16_t port = closedLoopbackPort();
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        route(port, each.files);
        const LogCapture log;
        unsigned long result = 0;
        EXPECT_TRUE(
            rsaapi_test::endsWithin([&] { result = askForKey(); }, fifo, std::chrono::seconds(10)))
            << "the call waited on the FIFO";
        EXPECT_EQ(result, CAsnPhyCmd::kTlsFilesUnusable);
        const std::string record = recordOf(log, CAsnPhyCmd::kTlsFilesUnusable);
        EXPECT_NE(record.find(each.words + fifo + "': is not a regular file"), std::string::npos)
            << record;
    }
}

// Whoever can read the client's key can ask for the default key: a key file that group or
// others may read or change is refused, its mode named; the owner's own modes pass on to the
// connection (nobody listens here).
TEST_F(ExecOverTls, ClientKeyOpenToGroupOrOthersIsRefusedWithItsMode)
{
    const std::string keyCopy = dir.file("copy.key");
    {
        std::ifstream in(tls.client.key, std::ios::binary);
        std::ofstream(keyCopy, std::ios::binary) << in.rdbuf();
    }
    struct Case {
        mode_t mode;
        unsigned long code;
    };
    const Case cases[] = {
        {0600, CAsnPhyCmd::kCannotConnect},    {0400, CAsnPhyCmd::kCannotConnect},
        {0640, CAsnPhyCmd::kTlsFilesUnusable}, {0604, CAsnPhyCmd::kTlsFilesUnusable},
        {0644, CAsnPhyCmd::kTlsFilesUnusable}, {0620, CAsnPhyCmd::kTlsFilesUnusable},
        {0602, CAsnPhyCmd::kTlsFilesUnusable}, {0666, CAsnPhyCmd::kTlsFilesUnusable},
    };
    const std::uint16_t port = closedLoopbackPort();
    route(port, "ca=" + tls.ca + " cert=" + tls.client.cert + " key=" + keyCopy);
    for (const Case& each : cases) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(each.mode));
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(keyCopy.c_str(), each.mode), 0);
        const LogCapture log;
        EXPECT_EQ(askForKey(), each.code);
        const std::string record = recordOf(log, each.code);
        if (each.code == CAsnPhyCmd::kTlsFilesUnusable) {
            EXPECT_NE(record.find("the key file '" + keyCopy + "' has mode " + mode +
                                  ", readable or changeable by group or others"),
                      std::string::npos)
                << record;
        }
    }
}

// The answer ends with its frame, whatever follows it over TLS: in the same record, or in a
// record of its own after the frame's.
TEST_F(ExecOverTls, BytesAfterTheAnswerAreIgnoredHoweverTheyArrive)
{
    const RsaKey key = rsaapi_test::loadKey("key_1024_a.pem");
    const std::string good = rsaapi_test::keyAnswer(key);
    struct Case {
        const char* name;
        std::string reply;
        std::size_t split;
    };
    const Case cases[] = {
        {"one byte in the frame's record", good + "x", 0},
        {"a second frame in the frame's record", good + good, 0},
        {"one byte in a record after the frame's", good + "x", good.size()},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const TlsAnswerer server(tls.server, each.reply, each.split);
        ASSERT_TRUE(server.ok());
        route(server.port(), goodFiles());
        const LogCapture log;
        const asn_security::AsnGetRsaKeyReq request;
        asn_security::AsnGetRsaKeyRsp response;
        EXPECT_EQ(CAsnPhyCmd::Exec(rsaapi_wire::kCommandGetRsaKey, request, response,
                                   CProcID(3000, 0), 60, 0, 0),
                  0u);
        const char* exponent = response.privateKey.exponent;
        ASSERT_NE(exponent, nullptr);
        EXPECT_EQ(std::string(exponent, response.privateKey.exponent.Len()), key.privateExponent);
        EXPECT_TRUE(log.records().empty());
    }
}

// The channel's client offers the key-exchange groups of the policy it shares with the key
// server and no other: X25519, P-256 and P-384, in that order.
TEST_F(ExecOverTls, OffersOnlyTheKeyExchangeGroupsOfThePolicy)
{
    const RsaKey key = rsaapi_test::loadKey("key_1024_a.pem");
    const TlsAnswerer server(tls.server, rsaapi_test::keyAnswer(key));
    ASSERT_TRUE(server.ok());
    route(server.port(), goodFiles());
    const LogCapture log;
    EXPECT_EQ(askForKey(), 0u);
    const std::vector<std::vector<int>> offered = {
        {NID_X25519, NID_X9_62_prime256v1, NID_secp384r1}};
    EXPECT_EQ(server.offeredGroups(), offered);
    EXPECT_TRUE(log.records().empty());
}

// The route's context is built once and kept while its files stay as they were; a certificate
// file that gets new contents at the same path (and its key with it) is read at the next
// exchange, which presents the new certificate.
TEST_F(ExecOverTls, KeptContextServesLaterExchangesUntilTheCertificateFileChanges)
{
    const RsaKey key = rsaapi_test::loadKey("key_1024_a.pem");
    const TlsAnswerer server(tls.server, rsaapi_test::keyAnswer(key));
    ASSERT_TRUE(server.ok());
    const RouteCopies copies = copyRouteFiles("kept");
    route(server.port(), copies.files());
    ASSERT_TRUE(rsaapi_test::waitUntilFilesSettle({copies.ca, copies.cert, copies.key},
                                                  std::chrono::seconds(10)));

    const LogCapture log;
    const std::uint64_t before = platform_command::tlsClientContextsBuilt();
    EXPECT_EQ(askForKey(), 0u);
    EXPECT_EQ(askForKey(), 0u);
    EXPECT_EQ(askForKey(), 0u);
    EXPECT_EQ(platform_command::tlsClientContextsBuilt() - before, 1u);

    overwrite(copies.cert, tls.secondClient.cert);
    overwrite(copies.key, tls.secondClient.key);
    EXPECT_EQ(askForKey(), 0u);
    EXPECT_EQ(platform_command::tlsClientContextsBuilt() - before, 2u);
    EXPECT_TRUE(log.records().empty());
    const std::vector<std::string> expected = {tls.client.subject, tls.client.subject,
                                               tls.client.subject, tls.secondClient.subject};
    EXPECT_EQ(server.subjects(), expected);
}

// A kept context serves one connection at a time: while an exchange holds it (its handshake
// waits on a listener that never answers), a second exchange over the same route builds exactly
// one context of its own instead of sharing the one in use.
TEST_F(ExecOverTls, KeptContextInUseIsNotLentToASecondExchange)
{
    constexpr int kHeldSeconds = 5;
    const LoopbackListener silent(false);
    ASSERT_GE(silent.fd(), 0);
    const RouteCopies copies = copyRouteFiles("held");
    route(silent.port(), copies.files(), kHeldSeconds);
    ASSERT_TRUE(rsaapi_test::waitUntilFilesSettle({copies.ca, copies.cert, copies.key},
                                                  std::chrono::seconds(10)));

    const LogCapture log;
    const std::uint64_t before = platform_command::tlsClientContextsBuilt();
    std::atomic<bool> heldEnded{false};
    unsigned long heldResult = 0;
    std::thread held([&] {
        heldResult = askForKey();
        heldEnded.store(true);
    });
    // The context is taken before the connection is made: once the held exchange's connection
    // waits in the listener's queue, that exchange holds it.
    pollfd queued{silent.fd(), POLLIN, 0};
    const bool waiting = ::poll(&queued, 1, 10000) == 1;
    const std::uint64_t builtForTheHeld = platform_command::tlsClientContextsBuilt() - before;
    const bool stillHeld = !heldEnded.load();
    unsigned long secondResult = 0;
    if (waiting && stillHeld) {
        secondResult = askForKey();
    }
    const std::uint64_t builtForBoth = platform_command::tlsClientContextsBuilt() - before;
    held.join();

    ASSERT_TRUE(waiting) << "the held exchange never connected";
    ASSERT_TRUE(stillHeld) << "the held exchange ended before the second began";
    EXPECT_EQ(heldResult, CAsnPhyCmd::kTimedOut);
    EXPECT_EQ(secondResult, CAsnPhyCmd::kTimedOut);
    EXPECT_EQ(builtForTheHeld, 1u);
    EXPECT_EQ(builtForBoth, 2u) << "1: the second exchange shared the context in use";
}

// A kept context is given up as soon as one of its files is no longer usable, and the exchange
// fails at once as it would without one, its record naming the file.
TEST_F(ExecOverTls, KeptContextIsGivenUpWhenARouteFileBecomesUnusable)
{
    struct Case {
        const char* name;
        std::function<bool(const RouteCopies&)> change;
        std::function<std::string(const RouteCopies&)> words;
    };
    const Case cases[] = {
        {"key", [](const RouteCopies& files) { return ::chmod(files.key.c_str(), 0644) == 0; },
         [](const RouteCopies& files) {
             return "the key file '" + files.key +
                    "' has mode 0644, readable or changeable by group or others";
         }},
        {"cert",
         [](const RouteCopies& files) {
             return ::unlink(files.cert.c_str()) == 0 && rsaapi_test::makeFifo(files.cert);
         },
         [](const RouteCopies& files) {
             return "cannot use the certificate file '" + files.cert + "': is not a regular file";
         }},
        {"ca", [](const RouteCopies& files) { return ::unlink(files.ca.c_str()) == 0; },
         [](const RouteCopies& files) {
             return "cannot use the authority file '" + files.ca + "': No such file";
         }},
    };
    // Judged before any connection: nothing needs to listen.
    const std::uint16_t port = closedLoopbackPort();
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const RouteCopies copies = copyRouteFiles(each.name);
        route(port, copies.files());
        ASSERT_TRUE(rsaapi_test::waitUntilFilesSettle({copies.ca, copies.cert, copies.key},
                                                      std::chrono::seconds(10)));
        const std::uint64_t before = platform_command::tlsClientContextsBuilt();
        EXPECT_EQ(askForKey(), CAsnPhyCmd::kCannotConnect);
        EXPECT_EQ(askForKey(), CAsnPhyCmd::kCannotConnect);
        EXPECT_EQ(platform_command::tlsClientContextsBuilt() - before, 1u);

        ASSERT_TRUE(each.change(copies));
        const LogCapture log;
        unsigned long result = 0;
        EXPECT_TRUE(rsaapi_test::endsWithin([&] { result = askForKey(); }, copies.cert,
                                            std::chrono::seconds(10)))
            << "the call waited on the FIFO";
        EXPECT_EQ(result, CAsnPhyCmd::kTlsFilesUnusable);
        const std::string record = recordOf(log, CAsnPhyCmd::kTlsFilesUnusable);
        EXPECT_NE(record.find(each.words(copies)), std::string::npos) << record;
        EXPECT_EQ(platform_command::tlsClientContextsBuilt() - before, 2u);
    }
}

TEST(TcpAddress, LiteralAddressesNeedNoResolverAndKeepTheirPort)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    struct Case {
        const char* text;
        int family;
    };
    for (const Case& each : {Case{"127.0.0.1:4433", AF_INET}, Case{"[::1]:4433", AF_INET6}}) {
        SCOPED_TRACE(each.text);
        rsaapi_wire::HostPort endpoint;
        const char* reason = nullptr;
        ASSERT_TRUE(rsaapi_wire::parseHostPort(each.text, false, endpoint, reason)) << reason;
        EXPECT_EQ(rsaapi_wire::formatHostPort(endpoint.host, endpoint.kind, endpoint.port),
                  each.text);
        std::vector<platform_command::SocketAddress> addresses;
        ASSERT_EQ(platform_command::lookUpHost(endpoint, deadline, addresses),
                  platform_command::LookupStatus::found);
        ASSERT_EQ(addresses.size(), 1u);
        EXPECT_EQ(addresses[0].address.ss_family, each.family);
        const sockaddr_storage& found = addresses[0].address;
        const auto port = each.family == AF_INET
                              ? reinterpret_cast<const sockaddr_in&>(found).sin_port
                              : reinterpret_cast<const sockaddr_in6&>(found).sin6_port;
        EXPECT_EQ(ntohs(port), 4433);
    }
    // Port 0 only where the caller allows it (a server's "any free port").
    rsaapi_wire::HostPort endpoint;
    const char* reason = nullptr;
    EXPECT_FALSE(rsaapi_wire::parseHostPort("127.0.0.1:0", false, endpoint, reason));
    EXPECT_TRUE(rsaapi_wire::parseHostPort("127.0.0.1:0", true, endpoint, reason));
}

TEST(TcpAddress, LocalhostResolvesToLoopbackAddressesOnly)
{
    std::ifstream hosts("/etc/hosts");
    const std::string text((std::istreambuf_iterator<char>(hosts)),
                           std::istreambuf_iterator<char>());
    if (text.find("localhost") == std::string::npos) {
        GTEST_SKIP() << "the hosts file does not name localhost; no name server is asked";
    }
    rsaapi_wire::HostPort endpoint;
    const char* reason = nullptr;
    ASSERT_TRUE(rsaapi_wire::parseHostPort("localhost:4433", false, endpoint, reason));
    EXPECT_EQ(endpoint.kind, rsaapi_wire::HostKind::name);
    std::vector<platform_command::SocketAddress> addresses;
    ASSERT_EQ(platform_command::lookUpHost(
                  endpoint, std::chrono::steady_clock::now() + std::chrono::seconds(10), addresses),
              platform_command::LookupStatus::found);
    ASSERT_FALSE(addresses.empty());
    for (const platform_command::SocketAddress& found : addresses) {
        if (found.address.ss_family == AF_INET) {
            const auto& address = reinterpret_cast<const sockaddr_in&>(found.address);
            EXPECT_EQ(ntohl(address.sin_addr.s_addr) >> 24, 127u);
            EXPECT_EQ(ntohs(address.sin_port), 4433);
        } else {
            ASSERT_EQ(found.address.ss_family, AF_INET6);
            const auto& address = reinterpret_cast<const sockaddr_in6&>(found.address);
            EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&address.sin6_addr));
        }
    }
    // A deadline already passed ends the wait at once, whatever the resolver does.
    EXPECT_EQ(platform_command::lookUpHost(
                  endpoint, std::chrono::steady_clock::now() - std::chrono::seconds(1), addresses),
              platform_command::LookupStatus::timedOut);
}

}  // namespace
