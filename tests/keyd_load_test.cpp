// rsakeyd under load and abuse, each with a real server process: many clients at once, silent
// and trickling clients, and a flood of connections beyond the limit.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "asn_phy_cmd.h"
#include "rsaapi.h"
#include "support/keyd_client.h"
#include "support/keyd_process.h"
#include "support/test_keys.h"
#include "support/threads_at_once.h"
// The message library's header last: Snacc's headers bring macros of their own.
#include "security_messages.h"

namespace {

using rsaapi_test::descriptorsOf;
using rsaapi_test::KeydProcess;
using rsaapi_test::KeyFetch;
using rsaapi_test::residentKilobytes;
using rsaapi_test::ScratchDir;
using rsaapi_test::UnixClient;

// Lets the test hold many sockets at once.
void raiseDescriptorLimit()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

class KeydLoad : public ::testing::Test {
protected:
    void SetUp() override { raiseDescriptorLimit(); }

    std::vector<std::string> arguments(std::vector<std::string> more) const
    {
        std::vector<std::string> all = {"--key",          keyFile,       "--listen",
                                        "unix:" + socket, "--allow-uid", "0"};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }

    void expectServed() const
    {
        const KeyFetch fetch = rsaapi_test::fetchKey(socket);
        ASSERT_TRUE(fetch.answered) << fetch.problem;
        EXPECT_EQ(fetch.status, 0u);
        EXPECT_TRUE(fetch.hasKey);
    }

    ScratchDir dir;
    const std::string socket = dir.file("keyd.sock");
    const std::string keyFile = rsaapi_test::copyKey(dir, "key_2048.pem", "key.pem");
};

TEST_F(KeydLoad, ServesManyClientsConnectedAtOnce)
{
    constexpr int kClients = 300;
    // A deadline no client reaches while it waits for the others to connect, however slow the
    // build that runs the test.
    KeydProcess server(dir, arguments({"--request-timeout", "120"}));
    ASSERT_TRUE(server.started()) << server.log();
    const RsaKey key = rsaapi_test::loadKey("key_2048.pem");

    // Every client connects first; only when all are connected do they all ask.
    std::mutex mutex;
    std::condition_variable allConnected;
    int connected = 0;
    std::atomic<int> served{0};
    std::atomic<int> failedToConnect{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            UnixClient client(socket);
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (!client.connected()) {
                    failedToConnect.fetch_add(1);
                }
                ++connected;
                allConnected.notify_all();
                allConnected.wait_for(lock, std::chrono::seconds(60),
                                      [&] { return connected == kClients; });
            }
            if (!client.connected() || !client.send(rsaapi_test::requestBytes())) {
                return;
            }
            // Generous: the answers come one after another from one event loop.
            const UnixClient::Received received = client.readToEnd(std::chrono::seconds(60));
            rsaapi_wire::Frame frame;
            RsaKey got;
            if (rsaapi_test::parseAnswer(received.bytes, frame) && frame.status == 0 &&
                rsaapi_test::keyOfAnswer(frame.body, got) && got.modulus == key.modulus &&
                got.privateExponent == key.privateExponent) {
                served.fetch_add(1);
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(failedToConnect.load(), 0);
    EXPECT_EQ(served.load(), kClients);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(rsaapi_test::exchangesWith(server.log(), "key sent"), kClients);
    EXPECT_EQ(rsaapi_test::occurrences(server.log(), "cut:"), 0);
}

// A client that sends a byte of a request now and then, until told to stop.
class Trickler {
public:
    Trickler(const std::string& socket, std::chrono::milliseconds every)
        : m_client(socket), m_thread([this, every] { run(every); })
    {
    }
    ~Trickler()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    Trickler(const Trickler&) = delete;
    Trickler& operator=(const Trickler&) = delete;

    bool connected() const { return m_client.connected(); }
    // True once the server closed the connection (seen on a failed send or at the end).
    bool cut() const { return m_cut.load(); }

private:
    void run(std::chrono::milliseconds every)
    {
        const std::string request = rsaapi_test::requestBytes();
        std::unique_lock<std::mutex> lock(m_mutex);
        for (std::size_t i = 0; i < request.size() - 1 && !m_stop; ++i) {
            if (!m_client.send(std::string(1, request[i]))) {
                m_cut.store(true);
                return;
            }
            m_wake.wait_for(lock, every, [this] { return m_stop; });
        }
    }

    UnixClient m_client;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::atomic<bool> m_cut{false};
    std::thread m_thread;
};

TEST_F(KeydLoad, SilentAndTricklingClientsDelayNobody)
{
    // A deadline longer than the test's wait: the idle clients are all still held while the
    // well-behaved ones are served.
    KeydProcess server(dir, arguments({"--request-timeout", "30"}));
    ASSERT_TRUE(server.started()) << server.log();

    std::vector<UnixClient> silent;
    for (int i = 0; i < 100; ++i) {
        silent.emplace_back(socket);
        ASSERT_TRUE(silent.back().connected());
    }
    std::vector<std::unique_ptr<Trickler>> tricklers;
    for (int i = 0; i < 20; ++i) {
        tricklers.push_back(std::make_unique<Trickler>(socket, std::chrono::milliseconds(500)));
        ASSERT_TRUE(tricklers.back()->connected());
    }
    // A truncated request that stays open: it, too, is only waited for.
    UnixClient stuck(socket);
    ASSERT_TRUE(stuck.connected());
    ASSERT_TRUE(stuck.send(rsaapi_test::requestBytes().substr(0, 21)));

    for (int i = 0; i < 20; ++i) {
        expectServed();
    }
    for (const auto& trickler : tricklers) {
        EXPECT_FALSE(trickler->cut());
    }
    EXPECT_EQ(rsaapi_test::occurrences(server.log(), "cut:"), 0) << server.log();
}

TEST_F(KeydLoad, SilentAndTricklingClientsAreCutAtTheirDeadline)
{
    KeydProcess server(dir, arguments({"--request-timeout", "2"}));
    ASSERT_TRUE(server.started()) << server.log();

    UnixClient silent(socket);
    ASSERT_TRUE(silent.connected());
    Trickler trickler(socket, std::chrono::milliseconds(1000));
    ASSERT_TRUE(trickler.connected());

    // The deadline and a margin for a slow (sanitizer) build.
    const auto bound = std::chrono::seconds(2 + 5);
    EXPECT_TRUE(silent.readToEnd(bound).closed);
    EXPECT_TRUE(server.awaitLog("cut: no whole exchange within 2 s", bound, 2)) << server.log();
    expectServed();
}

TEST_F(KeydLoad, FloodBeyondTheLimitKeepsConnectionsBoundedAndMemoryFlat)
{
    constexpr int kLimit = 64;
    KeydProcess server(
        dir, arguments({"--max-connections", std::to_string(kLimit), "--request-timeout", "30"}));
    ASSERT_TRUE(server.started()) << server.log();
    const int idleDescriptors = descriptorsOf(server.pid());
    ASSERT_GT(idleDescriptors, 0);

    // Each flooding connection announces the largest body and sends half of it, then waits.
    const std::string part =
        rsaapi_test::requestBytesWithBody(std::string(rsaapi_wire::kMaxBodyBytes, 'x'))
            .substr(0, rsaapi_wire::kMaxFrameBytes / 2);
    const auto flood = [&](std::vector<UnixClient>& held, int count) {
        for (int i = 0; i < count; ++i) {
            held.emplace_back(socket);
            if (held.back().connected()) {
                held.back().send(part);
            }
        }
    };

    std::vector<UnixClient> first;
    flood(first, 4 * kLimit);
    expectServed();
    const long afterFirst = residentKilobytes(server.pid());
    const int descriptorsAfterFirst = descriptorsOf(server.pid());

    std::vector<UnixClient> second;
    flood(second, 8 * kLimit);
    expectServed();
    const long afterSecond = residentKilobytes(server.pid());
    const int descriptorsAfterSecond = descriptorsOf(server.pid());

    // Never more connections than the limit, whatever came in.
    EXPECT_LE(descriptorsAfterFirst, idleDescriptors + kLimit) << "after the first flood";
    EXPECT_LE(descriptorsAfterSecond, idleDescriptors + kLimit) << "after the second flood";
    EXPECT_TRUE(server.awaitLog("cut: the server is full", rsaapi_test::kServedBound));
#if !defined(RSAAPI_SANITIZED)
    // Twice the flood, the same memory: what one connection holds is bounded, and the limit
    // bounds the connections. (Sanitizers keep freed memory back on purpose, so only the plain
    // build can show this.)
    EXPECT_LE(afterSecond - afterFirst, 2 * 1024) << "KiB grown between the floods";
#endif
    (void)afterFirst;
    (void)afterSecond;
}

// Threads of one process, all asking at once through the command channel.
class KeydThroughTheChannel : public KeydLoad {
protected:
    void SetUp() override
    {
        KeydLoad::SetUp();
        rsaapi_test::writeFile(routes, "3000.0 unix:" + socket + " timeout=30\n", 0644);
        ASSERT_EQ(::setenv("RSAAPI_ROUTES", routes.c_str(), 1), 0);
    }

    const std::string routes = dir.file("routes");
};

TEST_F(KeydThroughTheChannel, ManyThreadsExchangeAtOnceAndAllGetTheKey)
{
    constexpr int kThreads = 64;
    constexpr int kCallsEach = 4;
    KeydProcess server(dir, arguments({"--request-timeout", "60"}));
    ASSERT_TRUE(server.started()) << server.log();
    const RsaKey key = rsaapi_test::loadKey("key_2048.pem");

    std::atomic<int> served{0};
    rsaapi_test::runAtOnce(kThreads, [&](int) {
        for (int call = 0; call < kCallsEach; ++call) {
            const rsaapi_test::ChannelKey got = rsaapi_test::askChannelForKey();
            if (got.result == 0 && got.hasModulus && got.modulus == key.modulus) {
                served.fetch_add(1);
            }
        }
    });
    EXPECT_EQ(served.load(), kThreads * kCallsEach);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(rsaapi_test::exchangesWith(server.log(), "key sent"), kThreads * kCallsEach);
}

TEST_F(KeydThroughTheChannel, ConcurrentFirstCallsWithoutAKeyAskTheServerOnce)
{
    constexpr int kThreads = 32;
    KeydProcess server(dir, arguments({}));
    ASSERT_TRUE(server.started()) << server.log();
    const RsaKey key = rsaapi_test::loadKey("key_2048.pem");
    const std::string password = rsaapi_test::patternBytes(200, 3);

    std::atomic<int> right{0};
    rsaapi_test::runAtOnce(kThreads, [&](int) {
        AutoPassword text;
        AutoPassword back;
        if (TRsaAlgorithm::encrypt(AutoPassword(password), text, nullptr) == 0 &&
            TRsaAlgorithm::decrypt(text, back, &key) == 0 &&
            rsaapi_test::bytesOf(back) == password) {
            right.fetch_add(1);
        }
    });
    EXPECT_EQ(right.load(), kThreads);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(rsaapi_test::occurrences(server.log(), "key sent"), 1) << server.log();
}

}  // namespace
