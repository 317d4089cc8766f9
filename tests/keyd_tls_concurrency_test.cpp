// Many threads of one process exchanging with rsakeyd over TLS at once, some with a certificate
// the server serves and some with one it refuses: every call gets exactly its own result; and
// many threads over one route share the route's one kept context.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asn_phy_cmd.h"
#include "support/held_tls_client.h"
#include "support/keyd_client.h"
#include "support/keyd_process.h"
#include "support/test_keys.h"
#include "support/threads_at_once.h"
#include "support/tls_files.h"
#include "tls_client_context.h"
// The message library's header last: Snacc's headers bring macros of their own.
#include "security_messages.h"

namespace {

constexpr int kThreads = 16;
constexpr int kCallsEach = 4;

// A key server on a TLS port of 127.0.0.1 with the test's certificates and key, started for each
// test and ended with it.
class KeydTlsConcurrency : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tls.ok()) << tls.problem();
        server = std::make_unique<rsaapi_test::KeydProcess>(
            dir, std::vector<std::string>{
                     "--key", keyFile, "--listen", "tls:127.0.0.1:0", "--tls-cert", tls.server.cert,
                     "--tls-key", tls.server.key, "--tls-ca", tls.ca, "--request-timeout", "60"});
        ASSERT_TRUE(server->started()) << server->log();
    }

    rsaapi_test::ScratchDir dir;
    const rsaapi_test::TlsFiles tls{dir};
    const std::string keyFile = rsaapi_test::copyKey(dir, "key_2048.pem", "key.pem");
    const RsaKey key = rsaapi_test::loadKey("key_2048.pem");
    std::unique_ptr<rsaapi_test::KeydProcess> server;
};

TEST_F(KeydTlsConcurrency, ManyThreadsEachGetTheirOwnResult)
{
    // 3000.0 is the key server with a certificate it serves; 3000.1 the same server, with a
    // certificate of another authority.
    const std::string address = "tls:127.0.0.1:" + std::to_string(server->tlsPort());
    const std::string routes = dir.file("routes");
    rsaapi_test::replaceFile(routes, "3000.0 " + address + " ca=" + tls.ca +
                                         " cert=" + tls.client.cert + " key=" + tls.client.key +
                                         " timeout=60\n3000.1 " + address + " ca=" + tls.ca +
                                         " cert=" + tls.foreignClient.cert +
                                         " key=" + tls.foreignClient.key + " timeout=60\n");
    ASSERT_EQ(::setenv("RSAAPI_ROUTES", routes.c_str(), 1), 0);

    std::atomic<int> served{0};
    std::atomic<int> refused{0};
    std::atomic<int> wrong{0};
    rsaapi_test::runAtOnce(kThreads, [&](int i) {
        for (int call = 0; call < kCallsEach; ++call) {
            const bool foreign = (i + call) % 4 == 3;
            const rsaapi_test::ChannelKey got =
                rsaapi_test::askChannelForKey(CProcID(3000, foreign ? 1 : 0));
            if (!foreign && got.result == 0 && got.hasModulus && got.modulus == key.modulus) {
                served.fetch_add(1);
            } else if (foreign && got.result == CAsnPhyCmd::kCertificateRefusedByServer &&
                       !got.hasModulus) {
                refused.fetch_add(1);
            } else {
                wrong.fetch_add(1);
            }
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(served.load(), kThreads * kCallsEach * 3 / 4);
    EXPECT_EQ(refused.load(), kThreads * kCallsEach / 4);
    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(rsaapi_test::occurrences(server->log(), "key sent"), served.load());
    EXPECT_EQ(rsaapi_test::occurrences(server->log(), "refused: client certificate not accepted"),
              refused.load());
}

// The route's contexts are kept and lent to one connection at a time: threads at once build at
// most one each, over both rounds (a second round meets as many kept as the first left, and
// builds only for threads that meet more of the others at once than the first round did), and
// every exchange gets the key.
TEST_F(KeydTlsConcurrency, ManyThreadsOverOneRouteReuseItsKeptContexts)
{
    const std::string routes = dir.file("routes");
    rsaapi_test::replaceFile(routes, "3000.0 tls:127.0.0.1:" + std::to_string(server->tlsPort()) +
                                         " ca=" + tls.ca + " cert=" + tls.client.cert +
                                         " key=" + tls.client.key + " timeout=60\n");
    ASSERT_EQ(::setenv("RSAAPI_ROUTES", routes.c_str(), 1), 0);
    ASSERT_TRUE(rsaapi_test::waitUntilFilesSettle({tls.ca, tls.client.cert, tls.client.key},
                                                  std::chrono::seconds(10)));

    const auto askForKey = [&] {
        const rsaapi_test::ChannelKey got = rsaapi_test::askChannelForKey();
        return got.result == 0 && got.hasModulus && got.modulus == key.modulus;
    };
    ASSERT_TRUE(askForKey());  // builds the context, which is kept
    const std::uint64_t before = platform_command::tlsClientContextsBuilt();

    std::atomic<int> served{0};
    const auto round = [&] {
        rsaapi_test::runAtOnce(kThreads, [&](int) {
            for (int call = 0; call < kCallsEach; ++call) {
                if (askForKey()) {
                    served.fetch_add(1);
                }
            }
        });
    };
    round();
    const std::uint64_t afterFirstRound = platform_command::tlsClientContextsBuilt();
    EXPECT_LT(afterFirstRound - before, static_cast<std::uint64_t>(kThreads))
        << "each thread built a context of its own, or more";
    round();
    EXPECT_EQ(served.load(), 2 * kThreads * kCallsEach);
    EXPECT_LE(platform_command::tlsClientContextsBuilt() - before,
              static_cast<std::uint64_t>(kThreads))
        << "more contexts built than threads at once: kept ones were not lent again";
    EXPECT_EQ(server->stop(), 0);
}

// Exchanges from many threads and eight sources at once, spread over four TLS threads of the
// server, while SIGHUPs swap the key and the TLS settings that every thread shares: every call
// gets one of the two keys the server held, and the server (in a ThreadSanitizer build, too)
// reports nothing.
TEST(KeydTlsThreads, ExchangesOnEveryTlsThreadWhileReloadsSwapTheSharedFiles)
{
    constexpr int kSources = 8;
    rsaapi_test::ScratchDir dir;
    const rsaapi_test::TlsFiles tls{dir};
    ASSERT_TRUE(tls.ok()) << tls.problem();
    const std::string keyFile = rsaapi_test::copyKey(dir, "key_2048.pem", "key.pem");
    const RsaKey first = rsaapi_test::loadKey("key_2048.pem");
    const RsaKey second = rsaapi_test::loadKey("key_1024_a.pem");
    rsaapi_test::KeydProcess server(dir,
                                    {"--key", keyFile, "--listen", "tls:127.0.0.1:0", "--tls-cert",
                                     tls.server.cert, "--tls-key", tls.server.key, "--tls-ca",
                                     tls.ca, "--request-timeout", "60", "--tls-threads", "4"});
    ASSERT_TRUE(server.started()) << server.log();

    std::atomic<bool> calling{true};
    std::thread reloads([&] {
        for (int i = 0; calling.load() && i < 200; ++i) {
            rsaapi_test::writeFile(
                keyFile, rsaapi_test::readFile(rsaapi_test::copyKey(
                             dir, i % 2 == 0 ? "key_1024_a.pem" : "key_2048.pem", "next.pem")));
            server.signal(SIGHUP);
            server.awaitLog("reloaded the TLS files on SIGHUP", std::chrono::seconds(10), i + 1);
        }
    });
    std::atomic<int> served{0};
    std::atomic<int> wrong{0};
    rsaapi_test::runAtOnce(kThreads, [&](int i) {
        for (int call = 0; call < kCallsEach; ++call) {
            rsaapi_test::HeldTlsClient client(server.tlsPort(), tls,
                                              static_cast<std::uint8_t>(1 + i % kSources));
            const std::string modulus = client.fetchModulus();
            if (modulus == first.modulus || modulus == second.modulus) {
                served.fetch_add(1);
            } else {
                wrong.fetch_add(1);
            }
        }
    });
    calling.store(false);
    reloads.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(served.load(), kThreads * kCallsEach);
    EXPECT_EQ(server.stop(), 0);
    const std::string log = server.log();
    EXPECT_EQ(rsaapi_test::occurrences(log, "key sent"), served.load()) << log;
    EXPECT_GE(rsaapi_test::occurrences(log, "reloaded the TLS files on SIGHUP"), 1) << log;
    EXPECT_NE(log.find("4 TLS threads"), std::string::npos) << log;
}

}  // namespace
