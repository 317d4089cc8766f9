// rsakeyd keeps TLS work off the thread that serves its Unix socket: while loops of the test
// replay a valid ClientHello to the TLS port as fast as they can, each costing the server a
// signature of its 8192-bit key, Unix clients are all served within their timeout. A real server
// process; the replay comes from threads of the test.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/client_hello.h"
#include "support/keyd_client.h"
#include "support/keyd_process.h"
#include "support/tls_files.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReplayLoops = 8;
constexpr int kUnixFetches = 20;
// The timeout of a library call over the Unix socket.
constexpr auto kClientTimeout = std::chrono::seconds(1);

TEST(KeydTlsThreads, UnixClientsAreServedWhileTheTlsPortIsReplayedTo)
{
    rsaapi_test::ScratchDir dir;
    const rsaapi_test::TlsFiles tls(dir);
    ASSERT_TRUE(tls.ok()) << tls.problem();
    rsaapi_test::TlsCertificate server8192;
    ASSERT_TRUE(tls.makeServerOfKey(
        "large-server", rsaapi_test::copyKey(dir, "key_8192.pem", "large-server.key"), server8192))
        << tls.problem();
    const std::string socketPath = dir.file("keyd.sock");
    rsaapi_test::KeydProcess server(
        dir, {"--key", rsaapi_test::copyKey(dir, "key_2048.pem", "key.pem"), "--listen",
              "unix:" + socketPath, "--allow-uid", std::to_string(::getuid()), "--listen",
              "tls:127.0.0.1:0", "--tls-cert", server8192.cert, "--tls-key", server8192.key,
              "--tls-ca", tls.ca});
    ASSERT_TRUE(server.started()) << server.log();

    const std::string hello = rsaapi_test::recordedClientHello("X25519");
    ASSERT_FALSE(hello.empty());
    rsaapi_test::HelloReplay replay(server.tlsPort(), hello, kReplayLoops);
    // The replay is under way: the server has answered some of it.
    const auto begun = Clock::now() + std::chrono::seconds(20);
    while (replay.sent() < 4 * kReplayLoops && Clock::now() < begun) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(replay.sent(), 4 * kReplayLoops);

    int answered = 0;
    std::string problems;
    for (int i = 0; i < kUnixFetches; ++i) {
        const rsaapi_test::KeyFetch got = rsaapi_test::fetchKey(socketPath, kClientTimeout);
        if (got.answered && got.hasKey) {
            ++answered;
        } else {
            problems += got.problem + "\n";
        }
    }
    const long replayed = replay.sent();
    replay.stop();
    EXPECT_EQ(answered, kUnixFetches) << problems;
    EXPECT_GT(replayed, 4 * kReplayLoops);
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
