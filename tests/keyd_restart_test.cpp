// rsakeyd's stop, with real processes: on SIGTERM it stops accepting at once, answers the
// connections whose request has arrived, closes the rest and ends within a second; so restarts
// on a socket the service manager holds (here the test) lose no exchange of clients that do not
// retry.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/keyd_client.h"
#include "support/keyd_process.h"
#include "support/manager_sockets.h"
#include "support/test_keys.h"

namespace {

using rsaapi_test::KeydProcess;
using rsaapi_test::ScratchDir;

// Generous for slow (sanitizer) builds: a bound on an exchange that waits for a restart.
constexpr std::chrono::seconds kExchangeBound{20};
// The stop's contract is a second; asserted with room for a loaded machine, yet well below the
// request timeout (5 s) that would end a stalled client anyway.
constexpr std::chrono::milliseconds kStopBound{3000};

constexpr int kRestarts = 20;
constexpr int kClients = 4;

class KeydRestart : public ::testing::Test {
protected:
    ScratchDir dir;
    const std::string socketPath = dir.file("keyd.sock");
    const std::string keyFile = rsaapi_test::copyKey(dir, "key_2048.pem", "key.pem");
    const RsaKey key = rsaapi_test::loadKey("key_2048.pem");
};

// Clients fetch the key, each exchange on a fresh connection and never retried, while the server
// is restarted again and again on the socket the test holds: every exchange gets the key, from
// one server or the next.
TEST_F(KeydRestart, RepeatedRestartsOnAHeldSocketLoseNoExchange)
{
    const rsaapi_test::Descriptor listener(rsaapi_test::unixSocket(socketPath, SOCK_STREAM, 256));
    ASSERT_GE(listener.get(), 0);
    rsaapi_test::KeydLaunch launch;
    launch.handedSockets = {listener.get()};
    launch.fdNames = "rsakeyd";

    std::atomic<bool> done{false};
    std::atomic<int> served{0};
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            while (!done.load()) {
                const rsaapi_test::KeyFetch fetch =
                    rsaapi_test::fetchKey(socketPath, kExchangeBound);
                if (fetch.hasKey && fetch.key.modulus == key.modulus) {
                    served.fetch_add(1);
                    continue;
                }
                const std::lock_guard<std::mutex> lock(failuresMutex);
                failures.push_back(fetch.answered ? "answered without the key"
                                                  : "not answered: " + fetch.problem);
            }
        });
    }

    int stops = 0;
    for (int restart = 0; restart < kRestarts && !HasFatalFailure(); ++restart) {
        KeydProcess server(dir, {"--key", keyFile, "--allow-uid", "0"}, launch);
        if (!server.started()) {
            ADD_FAILURE() << "restart " << restart << " did not start: " << server.log();
            break;
        }
        // Each server serves some exchanges before it is stopped in the midst of others.
        const int before = served.load();
        const auto deadline = std::chrono::steady_clock::now() + kExchangeBound;
        while (served.load() < before + 2 * kClients &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
        ++stops;
    }
    // The last exchanges, queued after the last stop, go to one more server.
    {
        KeydProcess last(dir, {"--key", keyFile, "--allow-uid", "0"}, launch);
        EXPECT_TRUE(last.started()) << last.log();
        done.store(true);
        for (std::thread& client : clients) {
            client.join();
        }
    }
    EXPECT_EQ(stops, kRestarts);
    EXPECT_GE(served.load(), kRestarts * 2 * kClients);
    EXPECT_TRUE(failures.empty()) << failures.size()
                                  << " exchanges failed, the first: " << failures.front();
}

// SIGTERM, with a client that sent half a request and stalls, one that sent its whole request
// as the signal came, and one that sent nothing: the whole request is answered, the others are
// closed, no new client is accepted, and the server has ended within the bound.
TEST_F(KeydRestart, SigtermEndsTheServerWithinASecondAndAnswersWholeRequests)
{
    KeydProcess server(dir,
                       {"--key", keyFile, "--listen", "unix:" + socketPath, "--allow-uid", "0"});
    ASSERT_TRUE(server.started()) << server.log();

    const std::string request = rsaapi_test::requestBytes();
    rsaapi_test::UnixClient stalled(socketPath);
    rsaapi_test::UnixClient whole(socketPath);
    rsaapi_test::UnixClient silent(socketPath);
    ASSERT_TRUE(stalled.connected() && whole.connected() && silent.connected());
    ASSERT_TRUE(stalled.send(request.substr(0, request.size() / 2)));
    // All three are the server's connections before it is held still.
    const auto deadline = std::chrono::steady_clock::now() + kExchangeBound;
    while (rsaapi_test::acceptedUnixConnectionsOf(server.pid(), socketPath) < 3 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(rsaapi_test::acceptedUnixConnectionsOf(server.pid(), socketPath), 3);

    // Held still, the server finds the whole request and the signal together when it goes on.
    server.signal(SIGSTOP);
    ASSERT_TRUE(whole.send(request));
    server.signal(SIGTERM);
    const auto continued = std::chrono::steady_clock::now();
    server.signal(SIGCONT);

    const rsaapi_test::StreamClient::Received answer = whole.readToEnd(kExchangeBound);
    rsaapi_wire::Frame frame;
    ASSERT_TRUE(rsaapi_test::parseAnswer(answer.bytes, frame)) << server.log();
    RsaKey served;
    ASSERT_TRUE(rsaapi_test::keyOfAnswer(frame.body, served));
    EXPECT_EQ(served.modulus, key.modulus);
    ASSERT_TRUE(server.awaitLog("stopping on SIGTERM", kExchangeBound)) << server.log();
    rsaapi_test::UnixClient late(socketPath);
    EXPECT_FALSE(late.connected()) << "a new client was accepted after SIGTERM";

    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_LT(ended - continued, kStopBound) << server.log();
    for (rsaapi_test::UnixClient* client : {&stalled, &silent}) {
        const rsaapi_test::StreamClient::Received rest = client->readToEnd(kExchangeBound);
        EXPECT_TRUE(rest.closed);
        EXPECT_TRUE(rest.bytes.empty()) << "no answer without a whole request";
    }
    const std::string log = server.log();
    EXPECT_EQ(rsaapi_test::occurrences(log, "key sent"), 1) << log;
    EXPECT_EQ(rsaapi_test::occurrences(log, "cut: the server is stopping"), 2) << log;
}

}  // namespace
