// The key server over TLS, with real rsakeyd processes on 127.0.0.1 and certificates the test
// makes with the openssl tool: the default key for a process with the right certificate, and
// for nobody else, each refusal with its code on the client's side and its record on the
// server's; old protocols and weak suites refused; stalled handshakes delaying nobody.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "asn_phy_cmd.h"
#include "rsaapi.h"
#include "support/child_process.h"
#include "support/held_tls_client.h"
#include "support/keyd_client.h"
#include "support/keyd_process.h"
#include "support/log_capture.h"
#include "support/test_keys.h"
#include "support/tls_files.h"
#include "tls_policy.h"
#include "tls_transport.h"
// The message library's header last: Snacc's headers bring macros of their own.
#include "security_messages.h"

namespace {

using rsaapi_test::KeydProcess;
using rsaapi_test::LogCapture;
using rsaapi_test::ScratchDir;
using rsaapi_test::TcpClient;
using rsaapi_test::TlsCertificate;

// Generous for slow (sanitizer, valgrind) builds: a bound on an exchange that should succeed.
constexpr int kRouteSeconds = 20;

bool resolvesLocalhost()
{
    // Only a name the hosts file answers: the test never asks a name server.
    std::ifstream hosts("/etc/hosts");
    std::string line;
    while (std::getline(hosts, line)) {
        if (line.rfind("127.0.0.1", 0) == 0 && line.find("localhost") != std::string::npos) {
            return true;
        }
    }
    return false;
}

class KeydTls : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tls.ok()) << tls.problem();
        ASSERT_EQ(::setenv("RSAAPI_ROUTES", routes.c_str(), 1), 0);
    }

    // A TLS key server on a port of 127.0.0.1 the system chooses, presenting `server`.
    std::vector<std::string> arguments(const TlsCertificate& server,
                                       std::vector<std::string> more = {}) const
    {
        std::vector<std::string> all = {"--key",      keyFile,     "--listen",  "tls:127.0.0.1:0",
                                        "--tls-cert", server.cert, "--tls-key", server.key,
                                        "--tls-ca",   tls.ca};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }

    struct Route {
        std::string host = "127.0.0.1";
        std::string ca;                          // the test authority when empty
        const TlsCertificate* client = nullptr;  // the test's first client when null
        int timeoutSeconds = kRouteSeconds;
    };
    void route(std::uint16_t port, const Route& how)
    {
        const TlsCertificate& client = how.client != nullptr ? *how.client : tls.client;
        rsaapi_test::replaceFile(routes, "3000.0 tls:" + how.host + ":" + std::to_string(port) +
                                             " ca=" + (how.ca.empty() ? tls.ca : how.ca) +
                                             " cert=" + client.cert + " key=" + client.key +
                                             " timeout=" + std::to_string(how.timeoutSeconds) +
                                             "\n");
    }
    void route(std::uint16_t port) { route(port, Route()); }

    // One key request through the channel, as the key manager sends it.
    unsigned long askForKey(std::string* modulus = nullptr)
    {
        const rsaapi_test::ChannelKey got = rsaapi_test::askChannelForKey();
        if (modulus != nullptr && got.hasModulus) {
            *modulus = got.modulus;
        }
        return got.result;
    }

    // The channel's records of failed exchanges.
    static std::string errorsIn(const LogCapture& log)
    {
        std::string text;
        for (const LogProcess::Record& record : log.records()) {
            text += std::to_string(record.code) + " " + record.text + "\n";
        }
        return text;
    }

    ScratchDir dir;
    const rsaapi_test::TlsFiles tls{dir};
    const std::string routes = dir.file("routes");
    const std::string keyFile = rsaapi_test::copyKey(dir, "key_2048.pem", "key.pem");
    const RsaKey key = rsaapi_test::loadKey("key_2048.pem");
};

TEST_F(KeydTls, DefaultKeyOverTlsWithNoKeyInTheCaller)
{
    KeydProcess server(dir, arguments(tls.server, {"--allow-subject", "CN=app1"}));
    ASSERT_TRUE(server.started()) << server.log();
    ASSERT_NE(server.tlsPort(), 0) << server.log();
    route(server.tlsPort());

    const std::string password = rsaapi_test::patternBytes(300);
    AutoPassword text;
    ASSERT_EQ(TRsaAlgorithm::encrypt(AutoPassword(password), text, nullptr), 0);
    AutoPassword back;
    ASSERT_EQ(TRsaAlgorithm::decrypt(text, back, nullptr), 0);
    EXPECT_EQ(rsaapi_test::bytesOf(back), password);
    // The key in the server's file, and that key alone, decrypts it.
    AutoPassword withFileKey;
    ASSERT_EQ(TRsaAlgorithm::decrypt(text, withFileKey, &key), 0);
    EXPECT_EQ(rsaapi_test::bytesOf(withFileKey), password);

    EXPECT_EQ(server.stop(), 0);
    const std::string log = server.log();
    EXPECT_EQ(rsaapi_test::occurrences(log, "key sent"), 1) << "one request, then kept";
    // The record names the peer's address and its certificate's subject.
    EXPECT_NE(log.find("exchange: peer 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find(" subject " + tls.client.subject +
                       ", command 0x3ffbaf (FRAME_CMD_GET_RSAKEY), key sent"),
              std::string::npos)
        << log;
}

TEST_F(KeydTls, ServesTheUnixSocketAndTlsSideBySide)
{
    const std::string socket = dir.file("keyd.sock");
    KeydProcess server(dir, arguments(tls.server, {"--listen", "unix:" + socket, "--allow-uid", "0",
                                                   "--allow-subject", tls.client.subject}));
    ASSERT_TRUE(server.started()) << server.log();
    route(server.tlsPort());

    std::string modulus;
    EXPECT_EQ(askForKey(&modulus), 0u);
    EXPECT_EQ(modulus, key.modulus);
    const rsaapi_test::KeyFetch local = rsaapi_test::fetchKey(socket);
    ASSERT_TRUE(local.hasKey) << local.problem;
    EXPECT_EQ(local.key.modulus, key.modulus);

    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(rsaapi_test::occurrences(server.log(), "key sent"), 2) << server.log();
    EXPECT_NE(server.log().find("exchange: peer uid 0 (root) gid 0 (root) pid "),
              std::string::npos);
}

// Each client the server must not serve, or server it must not trust: the code on the client's
// side, the words of the channel's record, and the server's record of the exchange.
TEST_F(KeydTls, EveryRefusalHasItsCodeAndNobodyRefusedGetsTheKey)
{
    struct Case {
        const char* name;
        const TlsCertificate* serverCertificate;
        std::vector<std::string> serverOptions;
        Route route;
        unsigned long code;
        std::string clientWords;  // in the channel's record; none for a refusal by answer
        std::string serverWords;  // in the server's record of the exchange
    };
    Route foreign;
    foreign.client = &tls.foreignClient;
    Route second;
    second.client = &tls.secondClient;
    Route untrusting;
    untrusting.ca = tls.otherCa;
    std::vector<Case> cases = {
        {"a client certificate of another authority",
         &tls.server,
         {},
         foreign,
         CAsnPhyCmd::kCertificateRefusedByServer,
         "the server refused our certificate",
         " subject " + tls.foreignClient.subject +
             " (not verified), command none, refused: client certificate not accepted"},
        {"a subject not allowed",
         &tls.server,
         {"--allow-subject", "CN=app1"},
         second,
         CAsnPhyCmd::kNotAllowed,
         "",
         " subject " + tls.secondClient.subject +
             ", command 0x3ffbaf (FRAME_CMD_GET_RSAKEY), refused: peer not allowed"},
        {"a server certificate naming another host",
         &tls.otherHostServer,
         {},
         Route(),
         CAsnPhyCmd::kServerCertificateRefused,
         "IP address mismatch",
         "subject unknown, command none, failed: TLS handshake"},
        {"a server certificate of an authority the route does not name",
         &tls.server,
         {},
         untrusting,
         CAsnPhyCmd::kServerCertificateRefused,
         "the server's certificate was refused",
         "subject unknown, command none, failed: TLS handshake"},
    };
    if (resolvesLocalhost()) {
        Route byName;
        byName.host = "localhost";
        cases.push_back({"a server certificate not naming the route's host name",
                         &tls.otherHostServer,
                         {},
                         byName,
                         CAsnPhyCmd::kServerCertificateRefused,
                         "hostname mismatch",
                         "subject unknown, command none, failed: TLS handshake"});
    }

    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        KeydProcess server(dir, arguments(*each.serverCertificate, each.serverOptions));
        ASSERT_TRUE(server.started()) << server.log();
        route(server.tlsPort(), each.route);
        const LogCapture log;
        std::string modulus;
        EXPECT_EQ(askForKey(&modulus), each.code) << errorsIn(log);
        EXPECT_TRUE(modulus.empty()) << "no key for a refused exchange";
        if (!each.clientWords.empty()) {
            EXPECT_NE(errorsIn(log).find(each.clientWords), std::string::npos) << errorsIn(log);
            EXPECT_NE(errorsIn(log).find("route of 3000.0 (routes file line 1): TLS with "),
                      std::string::npos)
                << errorsIn(log);
        }
        EXPECT_TRUE(server.awaitLog(each.serverWords, rsaapi_test::kServedBound)) << server.log();
        EXPECT_EQ(server.stop(), 0);
        EXPECT_EQ(rsaapi_test::occurrences(server.log(), "key sent"), 0) << server.log();
    }
}

// Only a leaf may stand for a server or a client: a certificate authority's certificate
// (CA:TRUE), or one whose extended key usage is for the other side, is refused by the side that
// verifies it, with the refusal's code and record as for any refused certificate. A leaf without
// an extended key usage, on either side, is served.
TEST_F(KeydTls, OnlyLeafCertificatesForTheirRoleAreAccepted)
{
    struct Leaf {
        const char* name;
        const char* section;
        bool isServer;
        unsigned long code;
        std::string clientWords;
        std::string serverWords;
    };
    const Leaf leaves[] = {
        {"a server certificate with CA:TRUE", "ca_true_server", true,
         CAsnPhyCmd::kServerCertificateRefused,
         "the server's certificate was refused: it is a certificate authority's (CA:TRUE), not a "
         "server's",
         "subject unknown, command none, failed: TLS handshake"},
        {"a server certificate for clientAuth only", "client_auth_server", true,
         CAsnPhyCmd::kServerCertificateRefused,
         "the server's certificate was refused: its extended key usage does not include "
         "serverAuth",
         "subject unknown, command none, failed: TLS handshake"},
        {"a client certificate with CA:TRUE", "ca_true_client", false,
         CAsnPhyCmd::kCertificateRefusedByServer, "the server refused our certificate",
         "(not verified), command none, refused: client certificate not accepted "
         "(unsuitable certificate purpose)"},
        {"a client certificate for serverAuth only", "server_auth_client", false,
         CAsnPhyCmd::kCertificateRefusedByServer, "the server refused our certificate",
         "(not verified), command none, refused: client certificate not accepted "
         "(unsuitable certificate purpose)"},
        {"a server certificate without an extended key usage", "no_usage_server", true, 0, "",
         "key sent"},
        {"a client certificate without an extended key usage", "no_usage_client", false, 0, "",
         "key sent"},
    };
    for (const Leaf& each : leaves) {
        SCOPED_TRACE(each.name);
        TlsCertificate made;
        const std::string subject = "/O=rsaapi tests/CN=" + std::string(each.section);
        ASSERT_TRUE(tls.makeExtraLeaf(each.section, subject, each.section, made)) << tls.problem();
        KeydProcess server(dir, arguments(each.isServer ? made : tls.server));
        ASSERT_TRUE(server.started()) << server.log();
        Route how;
        if (!each.isServer) {
            how.client = &made;
        }
        route(server.tlsPort(), how);
        const LogCapture log;
        std::string modulus;
        EXPECT_EQ(askForKey(&modulus), each.code) << errorsIn(log);
        EXPECT_EQ(modulus.empty(), each.code != 0);
        if (!each.clientWords.empty()) {
            EXPECT_NE(errorsIn(log).find(each.clientWords), std::string::npos) << errorsIn(log);
        }
        EXPECT_TRUE(server.awaitLog(each.serverWords, rsaapi_test::kServedBound)) << server.log();
        EXPECT_EQ(server.stop(), 0);
        EXPECT_EQ(rsaapi_test::occurrences(server.log(), "key sent"), each.code == 0 ? 1 : 0)
            << server.log();
    }
}

TEST_F(KeydTls, ClientsAllowedByWholeSubjectOrCommonNameAreServed)
{
    KeydProcess server(dir,
                       arguments(tls.server, {"--allow-subject", "subject=" + tls.client.subject,
                                              "--allow-subject", "CN=app2"}));
    ASSERT_TRUE(server.started()) << server.log();
    for (const TlsCertificate* client : {&tls.client, &tls.secondClient}) {
        SCOPED_TRACE(client->subject);
        Route how;
        how.client = client;
        route(server.tlsPort(), how);
        EXPECT_EQ(askForKey(), 0u);
    }
    if (resolvesLocalhost()) {
        Route byName;
        byName.host = "localhost";
        route(server.tlsPort(), byName);
        EXPECT_EQ(askForKey(), 0u) << "the certificate names localhost too";
    }
}

TEST_F(KeydTls, ServesAnIpv6LoopbackAddressInBrackets)
{
    std::vector<std::string> options = arguments(tls.server);
    options[3] = "tls:[::1]:0";  // the value of --listen
    KeydProcess server(dir, options);
    if (!server.started() && server.log().find("cannot listen on tls:[::1]") != std::string::npos) {
        GTEST_SKIP() << "no IPv6 loopback here: " << server.log();
    }
    ASSERT_TRUE(server.started()) << server.log();
    ASSERT_NE(server.tlsPort("[::1]"), 0) << server.log();
    Route byAddress;
    byAddress.host = "[::1]";
    route(server.tlsPort("[::1]"), byAddress);
    std::string modulus;
    EXPECT_EQ(askForKey(&modulus), 0u);
    EXPECT_EQ(modulus, key.modulus);
    EXPECT_TRUE(server.awaitLog("exchange: peer [::1]:", rsaapi_test::kServedBound))
        << server.log();
}

TEST_F(KeydTls, ClientWithoutACertificateIsRefusedWithItsCode)
{
    KeydProcess server(dir, arguments(tls.server));
    ASSERT_TRUE(server.started()) << server.log();

    // The transport itself, presenting nothing: under TLS 1.3 the refusal comes after the
    // client's side of the handshake, on its first read.
    platform_command::TlsEndpoint endpoint;
    endpoint.server.host = "127.0.0.1";
    endpoint.server.kind = rsaapi_wire::HostKind::ipv4;
    endpoint.server.port = server.tlsPort();
    endpoint.caFile = tls.ca;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRouteSeconds);
    platform_command::IoStatus status = platform_command::IoStatus::ok;
    std::string failure;
    auto connection = platform_command::connectTls(endpoint, deadline, status, failure);
    if (connection) {
        const std::string request = rsaapi_test::requestBytes();
        status = connection->sendAll(request.data(), request.size(), deadline);
        if (status == platform_command::IoStatus::ok) {
            char answer[256];
            std::size_t received = 0;
            status = connection->receiveSome(answer, sizeof answer, received, deadline);
        }
        failure = connection->failure();
        connection.reset();  // the server, waiting for the client to go, may end the exchange
    }
    EXPECT_EQ(status, platform_command::IoStatus::ownCertificateRefused) << failure;
    EXPECT_NE(failure.find("certificate required"), std::string::npos) << failure;
    EXPECT_TRUE(server.awaitLog("subject none, command none, refused: no client certificate",
                                rsaapi_test::kServedBound))
        << server.log();
}

// The openssl tool as a client that offers what our client never would.
TEST_F(KeydTls, OldProtocolsAndWeakSuitesAreRefused)
{
    KeydProcess server(dir, arguments(tls.server));
    ASSERT_TRUE(server.started()) << server.log();
    struct Case {
        const char* options;
        bool handshake;       // the server completes it
        const char* records;  // the server's record of the exchange
    };
    const Case cases[] = {
        // Debian's tool refuses TLS 1.1 by its own security level unless told otherwise.
        {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", false,
         "failed: TLS handshake (unsupported protocol)"},
        {"-tls1 -cipher DEFAULT@SECLEVEL=0", false, "failed: TLS handshake (unsupported protocol)"},
        {"-tls1_2 -cipher AES128-GCM-SHA256", false, "failed: TLS handshake (no shared cipher)"},
        {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256", false,
         "failed: TLS handshake (no shared cipher)"},
        {"-tls1_2 -cipher 'DEFAULT:!ECDHE:@SECLEVEL=0'", false,
         "failed: TLS handshake (no shared cipher)"},
        {"-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", true,
         "dropped: closed before a whole request"},
        {"-tls1_3", true, "dropped: closed before a whole request"},
    };
    int handshakes = 0;
    for (const Case& each : cases) {
        SCOPED_TRACE(each.options);
        const std::string output = dir.file("s_client.out");
        const std::string command =
            "timeout 20 " + rsaapi_test::opensslTool() +
            " s_client -connect 127.0.0.1:" + std::to_string(server.tlsPort()) + " -CAfile '" +
            tls.ca + "' -cert '" + tls.client.cert + "' -key '" + tls.client.key + "' " +
            each.options + " </dev/null >'" + output + "' 2>&1";
        const int before = rsaapi_test::occurrences(server.log(), each.records);
        const bool succeeded = rsaapi_test::shell(command);
        const std::string said = rsaapi_test::readFile(output);
        EXPECT_EQ(succeeded, each.handshake) << said;
        handshakes += each.handshake ? 1 : 0;
        EXPECT_TRUE(server.awaitLog(each.records, rsaapi_test::kServedBound, before + 1))
            << server.log();
    }
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(rsaapi_test::occurrences(server.log(), "subject " + tls.client.subject + ","),
              handshakes)
        << "only the completed handshakes verified the client";
    EXPECT_EQ(rsaapi_test::occurrences(server.log(), "key sent"), 0);
}

TEST_F(KeydTls, StalledHandshakesDelayNobodyAndAreCutAtTheirDeadline)
{
    constexpr int kSilent = 20;
    constexpr int kHalfHellos = 5;
    KeydProcess server(dir, arguments(tls.server, {"--request-timeout", "3"}));
    ASSERT_TRUE(server.started()) << server.log();
    const std::uint16_t port = server.tlsPort();

    std::vector<TcpClient> stalled;
    for (int i = 0; i < kSilent; ++i) {
        stalled.emplace_back(port);
        ASSERT_TRUE(stalled.back().connected());
    }
    // A handshake record that announces 512 bytes of ClientHello and brings a few.
    std::string halfHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    halfHello += std::string(20, 'r');
    for (int i = 0; i < kHalfHellos; ++i) {
        stalled.emplace_back(port);
        ASSERT_TRUE(stalled.back().connected());
        ASSERT_TRUE(stalled.back().send(halfHello));
    }

    // A blocking handshake would hold the loop for as long as the first stalled client: the
    // route's bound ends the wait then.
    route(port);
    EXPECT_EQ(askForKey(), 0u);

    // The deadline and a margin for a slow build.
    for (rsaapi_test::StreamClient& client : stalled) {
        EXPECT_TRUE(client.readToEnd(std::chrono::seconds(3 + 10)).closed);
    }
    EXPECT_TRUE(server.awaitLog("subject unknown, command none, cut: no whole exchange within 3 s",
                                rsaapi_test::kServedBound, kSilent + kHalfHellos))
        << server.log();
    EXPECT_EQ(rsaapi_test::occurrences(server.log(), "key sent"), 1);
}

// Bare connections from 127.0.0.2 fill what one source may hold of the handshake pool; the
// next ones from there are closed at once, counted in a summary, while a client from 127.0.0.1
// is served and the held ones stay open until the server stops.
TEST_F(KeydTls, BareConnectionsOfOneSourceAreBoundedAndPushOutNobody)
{
    constexpr int kPerSource = 4;
    constexpr int kRefused = 8;
    KeydProcess server(dir, arguments(tls.server,
                                      {"--max-startups", "16:30:32", "--per-source-max-startups",
                                       std::to_string(kPerSource), "--request-timeout", "30"}));
    ASSERT_TRUE(server.started()) << server.log();
    std::vector<TcpClient> held;
    for (int i = 0; i < kPerSource; ++i) {
        held.emplace_back(server.tlsPort(), 2);
        ASSERT_TRUE(held.back().connected());
    }
    for (int i = 0; i < kRefused; ++i) {
        TcpClient refused(server.tlsPort(), 2);
        ASSERT_TRUE(refused.connected());
        const auto received = refused.readToEnd(rsaapi_test::kServedBound);
        EXPECT_TRUE(received.closed) << "refusal " << i;
        EXPECT_TRUE(received.bytes.empty()) << "no handshake for a refused connection";
    }
    route(server.tlsPort());
    EXPECT_EQ(askForKey(), 0u);
    // The burst is over: its summary comes once its second has passed, without waiting for
    // more refusals or the stop (a bound, not an expectation).
    EXPECT_TRUE(server.awaitLog(" more TLS connections refused before their handshake",
                                std::chrono::seconds(10)))
        << server.log();

    // Stopped first, so that every record is written.
    EXPECT_EQ(server.stop(), 0);
    const std::string log = server.log();
    EXPECT_EQ(rsaapi_test::occurrences(log, "key sent"), 1) << log;
    EXPECT_EQ(rsaapi_test::occurrences(log, "cut: the server is stopping"), kPerSource) << log;
    EXPECT_EQ(rsaapi_test::occurrences(log, "exchange: peer 127.0.0.2:"), kPerSource)
        << "refused connections have no record of their own: " << log;
    EXPECT_EQ(rsaapi_test::summedCounts(
                  log, "summary: ", " more TLS connections refused before their handshake"),
              kRefused)
        << log;
    EXPECT_NE(log.find("too many unauthenticated connections from the source: "), std::string::npos)
        << log;
    EXPECT_NE(log.find("most from 127.0.0.2 ("), std::string::npos) << log;
}

// With --max-startups 2:100:10 all new connections are refused early once two are held, by the
// pool's own draw: a third, from an address never served before (127.0.0.9, so that no memory of
// a verified source lets it skip the early refusal), is closed at once without a handshake and
// counted as refused early, while the two held ones stay open until the server stops.
TEST_F(KeydTls, PoolsOwnDrawRefusesEarlyAtTheFullRate)
{
    // One TLS thread, whose startups pool every source meets.
    KeydProcess server(dir,
                       arguments(tls.server, {"--max-startups", "2:100:10", "--request-timeout",
                                              "60", "--tls-threads", "1"}));
    ASSERT_TRUE(server.started()) << server.log();
    std::vector<TcpClient> held;
    for (int i = 0; i < 2; ++i) {
        held.emplace_back(server.tlsPort());
        ASSERT_TRUE(held.back().connected());
    }
    // Accepted in the order they connected: the third is judged with the two held.
    TcpClient fresh(server.tlsPort(), 9);
    ASSERT_TRUE(fresh.connected());
    const auto received = fresh.readToEnd(rsaapi_test::kServedBound);
    EXPECT_TRUE(received.closed) << "the third connection was let in";
    EXPECT_TRUE(received.bytes.empty()) << "no handshake for a refused connection";
    for (const TcpClient& each : held) {
        struct pollfd watch {
            each.fd(), POLLIN, 0
        };
        EXPECT_EQ(::poll(&watch, 1, 0), 0) << "a held connection was cut";
    }

    EXPECT_EQ(server.stop(), 0);
    const std::string log = server.log();
    EXPECT_EQ(rsaapi_test::summedCounts(
                  log, "summary: ", " more TLS connections refused before their handshake"),
              1)
        << log;
    EXPECT_NE(log.find("(refused early as unauthenticated connections fill the server: 1); most "
                       "from 127.0.0.9 (1)"),
              std::string::npos)
        << log;
    EXPECT_EQ(rsaapi_test::occurrences(log, "cut: the server is stopping"), 2) << log;
}

// TLS connections past their handshake have a pool of their own: bare connections of another
// source never push them out, and when it is full the oldest of them makes room.
TEST_F(KeydTls, ServedTlsConnectionsArePushedOutOnlyByOthersPastTheirHandshake)
{
    constexpr int kServed = 2;
    // A write to a connection the server cut fails, instead of ending the test and leaving
    // its server behind.
    std::signal(SIGPIPE, SIG_IGN);
    KeydProcess server(dir, arguments(tls.server, {"--max-connections", std::to_string(kServed),
                                                   "--request-timeout", "30"}));
    ASSERT_TRUE(server.started()) << server.log();
    std::vector<std::unique_ptr<rsaapi_test::HeldTlsClient>> served;
    for (int i = 0; i < kServed; ++i) {
        served.push_back(std::make_unique<rsaapi_test::HeldTlsClient>(server.tlsPort(), tls));
        ASSERT_TRUE(served.back()->up()) << i;
    }
    // More bare connections from 127.0.0.2 than the served pool holds; none of them completes
    // a handshake, so none of them counts there.
    std::vector<TcpClient> bare;
    for (int i = 0; i < 4 * kServed; ++i) {
        bare.emplace_back(server.tlsPort(), 2);
        ASSERT_TRUE(bare.back().connected());
    }
    rsaapi_test::HeldTlsClient newest(server.tlsPort(), tls);  // one more past its handshake
    ASSERT_TRUE(newest.up());

    EXPECT_TRUE(served.front()->closedByServer(rsaapi_test::kServedBound))
        << "the oldest served connection made room";
    EXPECT_FALSE(served.back()->closedByServer(std::chrono::milliseconds(0)));
    EXPECT_EQ(served.back()->exchange(key), key.modulus);
    EXPECT_EQ(newest.exchange(key), key.modulus);
    for (TcpClient& each : bare) {
        struct pollfd watch {
            each.fd(), POLLIN, 0
        };
        EXPECT_EQ(::poll(&watch, 1, 0), 0) << "a bare connection was cut";
    }

    EXPECT_EQ(server.stop(), 0);
    const std::string log = server.log();
    EXPECT_EQ(rsaapi_test::occurrences(log, "cut: the server is full"), 1) << log;
    EXPECT_EQ(rsaapi_test::occurrences(log, "key sent"), 2) << log;
    EXPECT_EQ(rsaapi_test::occurrences(log, "subject unknown, command none, cut: the server is "
                                            "stopping"),
              4 * kServed)
        << log;
}

// TLS connections past their handshake make room among themselves only: with
// --max-connections 2, two idle Unix clients and three TLS clients past their handshake, the
// third TLS client cuts the first, and no Unix client is cut.
TEST_F(KeydTls, ServedTlsConnectionsNeverPushOutUnixClients)
{
    std::signal(SIGPIPE, SIG_IGN);
    const std::string socket = dir.file("keyd.sock");
    KeydProcess server(dir, arguments(tls.server, {"--listen", "unix:" + socket, "--allow-uid",
                                                   std::to_string(::getuid()), "--max-connections",
                                                   "2", "--request-timeout", "60"}));
    ASSERT_TRUE(server.started()) << server.log();
    std::vector<rsaapi_test::UnixClient> unixClients;
    for (int i = 0; i < 2; ++i) {
        unixClients.emplace_back(socket);
        ASSERT_TRUE(unixClients.back().connected());
    }
    // The server holds both before any TLS client comes.
    const auto end = std::chrono::steady_clock::now() + rsaapi_test::kServerStartBound;
    while (rsaapi_test::acceptedUnixConnectionsOf(server.pid(), socket) < 2 &&
           std::chrono::steady_clock::now() < end) {
        struct pollfd none {
            - 1, 0, 0
        };
        ::poll(&none, 0, 10);
    }
    ASSERT_EQ(rsaapi_test::acceptedUnixConnectionsOf(server.pid(), socket), 2)
        << "the Unix clients' sockets";

    std::vector<std::unique_ptr<rsaapi_test::HeldTlsClient>> served;
    for (int i = 0; i < 3; ++i) {
        served.push_back(std::make_unique<rsaapi_test::HeldTlsClient>(server.tlsPort(), tls));
        ASSERT_TRUE(served.back()->up()) << i;
    }
    EXPECT_TRUE(served.front()->closedByServer(rsaapi_test::kServedBound))
        << "the oldest TLS connection made room";
    for (const rsaapi_test::UnixClient& each : unixClients) {
        struct pollfd watch {
            each.fd(), POLLIN, 0
        };
        EXPECT_EQ(::poll(&watch, 1, 0), 0) << "a Unix client was cut";
    }
    EXPECT_EQ(served.back()->exchange(key), key.modulus);

    EXPECT_EQ(server.stop(), 0);
    const std::string log = server.log();
    EXPECT_EQ(rsaapi_test::occurrences(log, "cut: the server is full"), 1) << log;
    EXPECT_EQ(rsaapi_test::occurrences(log, "peer 127.0.0.1:"), 3) << log;
    EXPECT_EQ(rsaapi_test::occurrences(log, "cut: the server is stopping"), 3)
        << "two Unix clients and one TLS client held to the end: " << log;
}

// The key-exchange groups of the policy alone, in every version it allows: a client that offers
// only a finite-field group, P-521 or X448 is refused before any exchange is computed, with a
// record that says why; one that offers X25519, P-256 or P-384 alone gets the key over it. RSA
// certificates on both sides, so that in TLS 1.2 the groups govern the key exchange alone (there
// an ECDSA certificate's curve must be among them too).
TEST_F(KeydTls, OnlyX25519P256AndP384AreAcceptedForTheKeyExchange)
{
    TlsCertificate rsaServer;
    TlsCertificate rsaClient;
    ASSERT_TRUE(tls.makeExtraLeaf("rsa-server", "/O=rsaapi tests/CN=rsa key server", "server",
                                  rsaServer, 2048))
        << tls.problem();
    ASSERT_TRUE(
        tls.makeExtraLeaf("rsa-client", "/O=rsaapi tests/CN=rsa app", "client", rsaClient, 2048))
        << tls.problem();
    KeydProcess server(dir, arguments(rsaServer));
    ASSERT_TRUE(server.started()) << server.log();
    struct Case {
        const char* groups;
        int nid;  // of the group the exchange uses, when accepted; 0 when refused
    };
    const Case cases[] = {
        {"ffdhe2048", 0},
        {"ffdhe8192", 0},
        {"P-521", 0},
        {"X448", 0},
        {"X25519", NID_X25519},
        {"P-256", NID_X9_62_prime256v1},
        {"P-384", NID_secp384r1},
    };
    const std::string refusal = "refused: no shared key-exchange group";
    ASSERT_LE(rsaapi_wire::kTlsMinimumVersion, TLS1_2_VERSION);
    int served = 0;
    int refused = 0;
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        for (const Case& each : cases) {
            SCOPED_TRACE(std::string(each.groups) +
                         (version == TLS1_3_VERSION ? " in TLS 1.3" : " in TLS 1.2"));
            rsaapi_test::HeldTlsOptions how;
            how.version = version;
            how.client = &rsaClient;
            how.groups = each.groups;
            rsaapi_test::HeldTlsClient client(server.tlsPort(), tls, how);
            if (each.nid == 0) {
                EXPECT_FALSE(client.up());
                EXPECT_TRUE(server.awaitLog(refusal, rsaapi_test::kServedBound, ++refused))
                    << server.log();
                continue;
            }
            ASSERT_TRUE(client.up()) << server.log();
            EXPECT_EQ(client.negotiatedGroup(), each.nid);
            EXPECT_EQ(client.exchange(key), key.modulus);
            EXPECT_TRUE(server.awaitLog("key sent", rsaapi_test::kServedBound, ++served))
                << server.log();
        }
    }
    EXPECT_EQ(server.stop(), 0);
    const std::string log = server.log();
    EXPECT_EQ(rsaapi_test::occurrences(log, refusal), refused) << log;
    EXPECT_EQ(rsaapi_test::occurrences(log, "subject unknown, command none, " + refusal), refused)
        << "refused in the handshake, before the client's certificate: " << log;
    EXPECT_EQ(rsaapi_test::occurrences(log, "key sent"), served) << log;
}

TEST_F(KeydTls, RefusesToStartWithTlsFilesItMustNotUseWithOneLineAndStatus1)
{
    const std::string openKey = dir.file("open.key");
    rsaapi_test::writeFile(openKey, rsaapi_test::readFile(tls.server.key), 0640);
    const std::string notACertificate = dir.file("text.pem");
    rsaapi_test::writeFile(notACertificate, "not a certificate\n", 0644);
    const std::string encryptedKey = dir.file("encrypted.key");
    ASSERT_TRUE(rsaapi_test::shell(rsaapi_test::opensslTool() + " pkey -in '" + tls.server.key +
                                   "' -aes256 -passout pass:secret -out '" + encryptedKey + "'"));
    ::chmod(encryptedKey.c_str(), 0600);

    struct Case {
        std::string cert;
        std::string key;
        std::string ca;
        const char* words;
    };
    const Case cases[] = {
        {tls.server.cert, openKey, tls.ca, "permissions 0640 for the TLS key file"},
        {tls.server.cert, encryptedKey, tls.ca, "TLS key file"},
        {tls.server.cert, tls.client.key, tls.ca, "does not match the certificate"},
        {dir.file("missing.pem"), tls.server.key, tls.ca, "cannot use the TLS certificate file"},
        {notACertificate, tls.server.key, tls.ca, "cannot use the TLS certificate file"},
        {tls.server.cert, dir.file("missing.key"), tls.ca, "cannot open the TLS key file"},
        {tls.server.cert, tls.server.key, dir.file("missing-ca.pem"),
         "cannot use the TLS authority file"},
        {tls.server.cert, tls.server.key, notACertificate, "TLS authority file"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.words);
        const rsaapi_test::ProgramRun run = rsaapi_test::runKeyd(
            dir, {"--key", keyFile, "--listen", "tls:127.0.0.1:0", "--tls-cert", each.cert,
                  "--tls-key", each.key, "--tls-ca", each.ca});
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(rsaapi_test::occurrences(run.err, "\n"), 1) << run.err;
        EXPECT_EQ(run.err.rfind("rsakeyd: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(each.words), std::string::npos) << run.err;
    }
}

// Files the server must not read as they are: a FIFO blocks an open for reading until a writer
// comes, a device reads without end, a huge file fills memory. Each is refused at once,
// whichever TLS file it stands for.
TEST_F(KeydTls, RefusesTlsFilesItCannotReadSafelyWithoutWaitingOnThem)
{
    const std::string fifo = dir.file("fifo.pem");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.file("folder.pem");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // A good authority, then more than any certificate file holds.
    const std::string huge = dir.file("huge.pem");
    rsaapi_test::writeFile(huge, rsaapi_test::readFile(tls.ca) + std::string(1100 * 1024, '#'),
                           0644);

    struct Case {
        std::string cert;
        std::string key;
        std::string ca;
        std::string words;
    };
    const Case cases[] = {
        {tls.server.cert, tls.server.key, fifo,
         "cannot use the TLS authority file '" + fifo + "': it is not a regular file"},
        {fifo, tls.server.key, tls.ca,
         "cannot use the TLS certificate file '" + fifo + "': it is not a regular file"},
        {tls.server.cert, fifo, tls.ca, "the TLS key file '" + fifo + "' is not a regular file"},
        {tls.server.cert, tls.server.key, folder, "'" + folder + "': it is not a regular file"},
        {folder, tls.server.key, tls.ca, "'" + folder + "': it is not a regular file"},
        {tls.server.cert, tls.server.key, "/dev/zero", "'/dev/zero': it is not a regular file"},
        {"/dev/zero", tls.server.key, tls.ca, "'/dev/zero': it is not a regular file"},
        {tls.server.cert, tls.server.key, huge, "'" + huge + "': it is larger than 1048576 bytes"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.words);
        const rsaapi_test::ProgramRun run = rsaapi_test::runKeyd(
            dir, {"--key", keyFile, "--listen", "tls:127.0.0.1:0", "--tls-cert", each.cert,
                  "--tls-key", each.key, "--tls-ca", each.ca});
        // A server that waits on one such file would wait on the others too: the first ends
        // the test, at the start's bound.
        ASSERT_TRUE(run.exited) << "still running at the bound: it waits on the file";
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(rsaapi_test::occurrences(run.err, "\n"), 1) << run.err;
        EXPECT_NE(run.err.find(each.words), std::string::npos) << run.err;
    }
}

// A reload that cannot use the TLS files keeps the old ones, says why with a code that names the
// cause, and never waits on a file: the server goes on serving and stops on SIGTERM.
TEST_F(KeydTls, FailedTlsReloadKeepsServingAndItsRecordNamesTheCause)
{
    const std::string cert = dir.file("served.pem");
    const std::string certKey = dir.file("served.key");
    const std::string ca = dir.file("served-ca.pem");
    rsaapi_test::writeFile(cert, rsaapi_test::readFile(tls.server.cert), 0644);
    rsaapi_test::writeFile(certKey, rsaapi_test::readFile(tls.server.key), 0600);
    rsaapi_test::writeFile(ca, rsaapi_test::readFile(tls.ca), 0644);
    KeydProcess server(dir, {"--key", keyFile, "--listen", "tls:127.0.0.1:0", "--tls-cert", cert,
                             "--tls-key", certKey, "--tls-ca", ca});
    ASSERT_TRUE(server.started()) << server.log();
    route(server.tlsPort());
    ASSERT_EQ(askForKey(), 0u);

    const std::string fifo = dir.file("fifo.pem");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto replaceByLink = [](const std::string& path, const std::string& target) {
        const std::string link = path + ".new";
        return ::symlink(target.c_str(), link.c_str()) == 0 &&
               ::rename(link.c_str(), path.c_str()) == 0;
    };
    struct Case {
        const char* name;
        std::string file;  // replaced by `replacement`: a link to it, when `link`
        std::string replacement;
        unsigned mode;
        bool link;
        std::string record;  // the failure record: its code, in words, and reason
    };
    const std::string failed = "reload of the TLS files on SIGHUP failed, the old ones stay: ";
    const Case cases[] = {
        {"a certificate file of text", cert, "not a certificate\n", 0644, false,
         failed + "code 10 (certificate file unusable): cannot use the TLS certificate file '" +
             cert + "'"},
        {"a key file others may read", certKey, rsaapi_test::readFile(tls.server.key), 0644, false,
         failed + "code 2 (too open): permissions 0644 for the TLS key file '" + certKey + "'"},
        {"the key of another certificate", certKey, rsaapi_test::readFile(tls.client.key), 0600,
         false,
         failed + "code 11 (key does not match the certificate): the TLS key file '" + certKey +
             "' does not match the certificate"},
        {"an authority file without a certificate", ca, "no certificate here\n", 0644, false,
         failed + "code 12 (authority file unusable): the TLS authority file '" + ca +
             "' holds no certificate"},
        {"an authority file that is a link to a FIFO", ca, fifo, 0, true,
         failed + "code 12 (authority file unusable): cannot use the TLS authority file '" + ca +
             "': it is not a regular file"},
    };
    int failures = 0;
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string good = rsaapi_test::readFile(each.file);
        struct stat status {};
        ASSERT_EQ(::stat(each.file.c_str(), &status), 0);
        if (each.link) {
            ASSERT_TRUE(replaceByLink(each.file, each.replacement));
        } else {
            rsaapi_test::writeFile(each.file, each.replacement, each.mode);
        }
        server.signal(SIGHUP);
        ++failures;
        ASSERT_TRUE(server.awaitLog(failed, rsaapi_test::kServedBound, failures)) << server.log();
        EXPECT_EQ(rsaapi_test::occurrences(server.log(), "[error] " + each.record), 1)
            << server.log();
        EXPECT_EQ(askForKey(), 0u) << "served with the old files";
        ASSERT_EQ(::unlink(each.file.c_str()), 0);
        rsaapi_test::writeFile(each.file, good, status.st_mode & 07777);
    }
    EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST_F(KeydTls, SighupReloadsTheTlsFiles)
{
    // The server starts with a certificate its clients refuse, then gets the right one.
    const std::string cert = dir.file("served.pem");
    const std::string certKey = dir.file("served.key");
    rsaapi_test::writeFile(cert, rsaapi_test::readFile(tls.otherHostServer.cert), 0644);
    rsaapi_test::writeFile(certKey, rsaapi_test::readFile(tls.otherHostServer.key), 0600);
    TlsCertificate served{cert, certKey, ""};
    KeydProcess server(dir, arguments(served));
    ASSERT_TRUE(server.started()) << server.log();
    route(server.tlsPort());
    EXPECT_EQ(askForKey(), CAsnPhyCmd::kServerCertificateRefused);

    // A reload that fails keeps the files it has.
    rsaapi_test::writeFile(certKey, rsaapi_test::readFile(tls.server.key), 0644);
    server.signal(SIGHUP);
    ASSERT_TRUE(server.awaitLog("reload of the TLS files on SIGHUP failed, the old ones stay",
                                rsaapi_test::kServedBound))
        << server.log();
    EXPECT_EQ(askForKey(), CAsnPhyCmd::kServerCertificateRefused);

    rsaapi_test::writeFile(cert, rsaapi_test::readFile(tls.server.cert), 0644);
    ASSERT_EQ(::chmod(certKey.c_str(), 0600), 0);
    server.signal(SIGHUP);
    ASSERT_TRUE(server.awaitLog("reloaded the TLS files on SIGHUP", rsaapi_test::kServedBound))
        << server.log();
    EXPECT_EQ(askForKey(), 0u);
}

}  // namespace
