// Exec over a tls route to a TLS server of the test's own, on a thread of this process on
// 127.0.0.1: the key served, a client certificate of another authority, a server certificate for
// another host, and nobody listening, each with its code. The same on Linux and under Wine: the
// certificates come from the openssl tool, on Linux made here, for Windows made by
// windows-check.sh before Wine starts (RSAAPI_TEST_TLS_DIR names their folder).
#include "asn_phy_cmd.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "frame.h"
#include "key_server_target.h"
#include "support/scratch_dir.h"
#include "support/test_keys.h"
#if !defined(_WIN32)
#include "support/tls_files.h"
#endif
// The message library's header last: Snacc's headers bring macros of their own.
#include "security_messages.h"

namespace {

#if defined(_WIN32)
using Descriptor = SOCKET;
// The "no socket" value that serve() and the destructor compare with; on Windows a SOCKET is
// unsigned, so a test for a negative number would not work there.
constexpr Descriptor kNone = INVALID_SOCKET;
void closeDescriptor(Descriptor socket)
{
    closesocket(socket);
}
// The second argument's empty string would remove the variable here, while setenv below would keep
// it with an empty value. The tests pass a file path, so both behave alike.
void setVariable(const char* name, const std::string& value)
{
    _putenv_s(name, value.c_str());
}
#else
using Descriptor = int;
constexpr Descriptor kNone = -1;
void closeDescriptor(Descriptor socket)
{
    ::close(socket);
}
void setVariable(const char* name, const std::string& value)
{
    ::setenv(name, value.c_str(), 1);
}
#endif

// The certificate and key files a test uses, by role.
struct TlsSet {
    // The authority used on both sides: the server checks client certificates against it, and the
    // client's route names it as its ca.
    std::string ca;
    std::string serverCert, serverKey;
    std::string otherHostCert, otherHostKey;
    std::string clientCert, clientKey;
    std::string foreignClientCert, foreignClientKey;
};

// Waits at most `milliseconds` for the socket to be readable.
bool readable(Descriptor socket, long milliseconds)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(socket, &set);
    // Splits into whole seconds and microseconds: 50 gives 0 s and 50000 us, 1500 gives 1 s and
    // 500000 us.
    timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
    // select wants the highest descriptor plus one; Winsock ignores that argument. A timeout (0)
    // and an error (negative) both come back as false.
    return ::select(static_cast<int>(socket + 1), &set, nullptr, nullptr, &timeout) > 0;
}

// A TLS server of this process on 127.0.0.1, on a port the system chose: on its thread it
// accepts connections, requires a client certificate of `ca`, reads one request frame and
// answers with the key's answer frame. Every wait is bounded; closed, and its thread joined,
// when it ends.
class ThreadKeyServer {
public:
    // Any failed step returns early with m_port still 0 and no thread started, and the destructor
    // copes with that half-built state. Callers must check port() before using the server.
    ThreadKeyServer(const std::string& ca, const std::string& cert, const std::string& key,
                    const std::string& answer)
        : m_context(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free), m_answer(answer)
    {
        // The certificate goes in before the key, so that OpenSSL can reject a key that does not
        // belong to it.
        if (!m_context || SSL_CTX_use_certificate_chain_file(m_context.get(), cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_context.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_load_verify_locations(m_context.get(), ca.c_str(), nullptr) != 1) {
            return;
        }
        // SSL_VERIFY_PEER alone would still let in a client that sends no certificate; the second
        // flag makes that a failed handshake too.
        SSL_CTX_set_verify(m_context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           nullptr);
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zero-initialised, so sin_port is 0 and bind picks a free port. getsockname then writes
        // the chosen port back into the same structure.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener == kNone ||
            ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_listener, 8) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        m_port = ntohs(address.sin_port);
        // Started last, because the thread uses m_listener, m_context and m_answer without a lock;
        // after this point only m_stop is written from outside it.
        m_thread = std::thread([this] { serve(); });
    }
    // Stops the thread, joins it, and only then closes the listener, so serve() never waits on a
    // closed descriptor. An idle thread notices within about 50 ms; a running exchange is finished
    // first.
    ~ThreadKeyServer()
    {
        m_stop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_listener != kNone) {
            closeDescriptor(m_listener);
        }
    }
    // The thread holds `this`, so the object must stay where it was built; deleting the copies
    // also leaves it without a move.
    ThreadKeyServer(const ThreadKeyServer&) = delete;
    ThreadKeyServer& operator=(const ThreadKeyServer&) = delete;

    // 0 when the server could not be set up.
    unsigned port() const { return m_port; }

private:
    // Handles one client at a time; further connections wait in the listen queue. The short wait
    // before accept is what lets the loop see m_stop when nobody connects.
    void serve()
    {
        while (!m_stop.load()) {
            if (!readable(m_listener, 50)) {
                continue;
            }
            const Descriptor client = ::accept(m_listener, nullptr, nullptr);
            if (client == kNone) {
                continue;
            }
            answer(client);
            closeDescriptor(client);
        }
    }

    void answer(Descriptor client)
    {
        // A client that stops sending leaves the exchange after a few seconds, not never.
#if defined(_WIN32)
        const DWORD bound = 5000;
#else
        // SO_RCVTIMEO takes a timeval here but a count of milliseconds on Windows. It bounds each
        // receive, not the exchange as a whole.
        const timeval bound{5, 0};
#endif
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&bound),
                     sizeof bound);
        // Freed on return, before serve() closes the descriptor. SSL_set_fd does not hand over
        // ownership of the socket, so that close is still needed.
        const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(m_context.get()), &SSL_free);
        // A client whose certificate does not verify against `ca` fails in SSL_accept, so no
        // request is read and no answer is sent.
        if (!ssl || SSL_set_fd(ssl.get(), static_cast<int>(client)) != 1 ||
            SSL_accept(ssl.get()) != 1) {
            return;
        }
        rsaapi_wire::FrameReader reader;
        char chunk[4096];
        // One read may bring only part of a frame, so chunks are fed until the reader leaves
        // `incomplete`. The request's contents are not looked at: whatever ends the loop gets the
        // same prepared answer.
        while (reader.state() == rsaapi_wire::FrameReader::State::incomplete) {
            const int got = SSL_read(ssl.get(), chunk, sizeof chunk);
            // Covers a closed connection, an error and the receive timeout alike.
            if (got <= 0) {
                return;
            }
            std::size_t consumed = 0;
            reader.feed(chunk, static_cast<std::size_t>(got), consumed);
        }
        SSL_write(ssl.get(), m_answer.data(), static_cast<int>(m_answer.size()));
        // Sends the close notification without waiting for the client's own.
        SSL_shutdown(ssl.get());
    }

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> m_context;
    std::string m_answer;
    Descriptor m_listener = kNone;
    unsigned m_port = 0;
    // Written by the destroying thread and read by the serving one, hence atomic.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Puts the modulus in both halves of the response, encodes that as the frame body and wraps it in
// a frame. Lengths are passed explicitly because key bytes may include zeros.
std::string keyAnswerFrame(const RsaKey& key)
{
    asn_security::AsnGetRsaKeyRsp response;
    response.publicKey.modulus.Set(key.modulus.data(), key.modulus.size());
    response.publicKey.exponent.Set(key.publicExponent.data(), key.publicExponent.size());
    response.privateKey.modulus.Set(key.modulus.data(), key.modulus.size());
    response.privateKey.exponent.Set(key.privateExponent.data(), key.privateExponent.size());
    rsaapi_wire::Frame frame;
    frame.kind = rsaapi_wire::FrameKind::answer;
    frame.command = rsaapi_wire::kCommandGetRsaKey;
    // The same process type as in the route line and the CProcID that exec() uses.
    frame.processType = 3000;
    // EXPECT rather than ASSERT, since ASSERT needs a function that returns void.
    EXPECT_TRUE(rsaapi_wire::encodeMessage(response, frame.body));
    return rsaapi_wire::encodeFrame(frame);
}

class ExecOverTlsToAThread : public ::testing::Test {
protected:
    void SetUp() override
    {
#if defined(_WIN32)
        WSADATA data;
        // Winsock must be started before any socket call; TearDown holds the matching cleanup.
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        const char* dir = std::getenv("RSAAPI_TEST_TLS_DIR");
        ASSERT_NE(dir, nullptr) << "RSAAPI_TEST_TLS_DIR names no folder of certificates";
        const std::string at = std::string(dir) + "\\";
        // Filled by position, so the order must follow the fields of TlsSet.
        files = {at + "ca.pem",         at + "server.pem",         at + "server.key",
                 at + "other_host.pem", at + "other_host.key",     at + "client.pem",
                 at + "client.key",     at + "foreign_client.pem", at + "foreign_client.key"};
#else
        made = std::make_unique<rsaapi_test::TlsFiles>(scratch);
        ASSERT_TRUE(made->ok()) << made->problem();
        files = {made->ca,
                 made->server.cert,
                 made->server.key,
                 made->otherHostServer.cert,
                 made->otherHostServer.key,
                 made->client.cert,
                 made->client.key,
                 made->foreignClient.cert,
                 made->foreignClient.key};
#endif
    }
    void TearDown() override
    {
#if defined(_WIN32)
        // The servers are locals of the test body, so their sockets are already closed by now.
        WSACleanup();
#endif
    }

    // Exec for the default key over a route to 127.0.0.1:port with the client's files.
    unsigned long exec(unsigned port, const std::string& cert, const std::string& key,
                       asn_security::AsnGetRsaKeyRsp& response)
    {
        const std::string routes = scratch.file("routes");
        rsaapi_test::replaceFile(routes, "3000.0 tls:127.0.0.1:" + std::to_string(port) +
                                             " ca=" + files.ca + " cert=" + cert + " key=" + key +
                                             " timeout=10\n");
        setVariable("RSAAPI_ROUTES", routes);
        const asn_security::AsnGetRsaKeyReq request;
        return CAsnPhyCmd::Exec(rsaapi_wire::kCommandGetRsaKey, request, response, CProcID(3000, 0),
                                10, 0, 0);
    }

    // Declared before `made`, which is built from it and is therefore destroyed first.
    rsaapi_test::ScratchDir scratch;
#if !defined(_WIN32)
    std::unique_ptr<rsaapi_test::TlsFiles> made;
#endif
    TlsSet files;
};

TEST_F(ExecOverTlsToAThread, ServesTheKeyToAClientOfItsAuthority)
{
    const RsaKey key = rsaapi_test::loadKey("key_1024_a.pem");
    const ThreadKeyServer server(files.ca, files.serverCert, files.serverKey, keyAnswerFrame(key));
    ASSERT_NE(server.port(), 0u);
    asn_security::AsnGetRsaKeyRsp response;
    ASSERT_EQ(exec(server.port(), files.clientCert, files.clientKey, response), 0ul);
    // Built with an explicit length, so a zero byte inside the key does not cut the comparison
    // short.
    EXPECT_EQ(std::string(response.privateKey.exponent, response.privateKey.exponent.Len()),
              key.privateExponent);
    EXPECT_EQ(std::string(response.publicKey.modulus, response.publicKey.modulus.Len()),
              key.modulus);
}

TEST_F(ExecOverTlsToAThread, RefusalsEachHaveTheirCode)
{
    const RsaKey key = rsaapi_test::loadKey("key_1024_a.pem");
    const std::string answer = keyAnswerFrame(key);
    const ThreadKeyServer server(files.ca, files.serverCert, files.serverKey, answer);
    const ThreadKeyServer otherHost(files.ca, files.otherHostCert, files.otherHostKey, answer);
    ASSERT_NE(server.port(), 0u);
    ASSERT_NE(otherHost.port(), 0u);
    unsigned stopped = 0;
    {
        // Lives only for this block: its destructor closes the listener, leaving a port that was
        // just in use with nobody on it. The other two servers still hold theirs, so it differs
        // from both.
        const ThreadKeyServer gone(files.ca, files.serverCert, files.serverKey, answer);
        stopped = gone.port();
    }
    ASSERT_NE(stopped, 0u);

    const struct {
        const char* what;
        unsigned port;
        std::string cert;
        std::string key;
        unsigned long expected;
    } cases[] = {
        {"a client certificate of another authority", server.port(), files.foreignClientCert,
         files.foreignClientKey, CAsnPhyCmd::kCertificateRefusedByServer},
        {"a server certificate for another host", otherHost.port(), files.clientCert,
         files.clientKey, CAsnPhyCmd::kServerCertificateRefused},
        {"nobody listening", stopped, files.clientCert, files.clientKey,
         CAsnPhyCmd::kCannotConnect},
    };
    // EXPECT lets the remaining cases run after a mismatch, and `what` names the one that failed.
    for (const auto& c : cases) {
        asn_security::AsnGetRsaKeyRsp response;
        EXPECT_EQ(exec(c.port, c.cert, c.key, response), c.expected) << c.what;
    }
}

}  // namespace
