// rsakeyd under a flood of bare TCP connections, which anyone who reaches the TLS port can send
// without a certificate: from one address (127.0.0.2), local Unix clients and TLS clients of
// another address (127.0.0.1) are all served meanwhile, and the server's log, descriptors and
// memory stay bounded; from five addresses (127.0.0.2 to .6, the whole startups pool), a client
// whose address was served before is still served. A real server process; the flood comes from
// a thread of the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "asn_phy_cmd.h"
#include "keyd_limits.h"
#include "rsaapi.h"
#include "support/keyd_client.h"
#include "support/keyd_process.h"
#include "support/test_keys.h"
#include "support/tls_files.h"
// The message library's header last: Snacc's headers bring macros of their own.
#include "security_messages.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUnixClients = 20;
constexpr int kTlsCalls = 5;
// How long a Unix client of this test waits after connecting before it sends its request, as
// a client that has some work to do first; what the server must not take for a stuck one.
constexpr auto kUnixClientThinks = std::chrono::milliseconds(30);
// Bounds, not expectations: a client is served at once when all is well.
constexpr auto kServedUnderFlood = std::chrono::seconds(10);
constexpr auto kFloodBound = std::chrono::seconds(60);
constexpr long kMostFloodConnections = 2000000;
// Flooding connections the test holds open at once, silent: more than the server's defaults let
// one source hold in the handshake pool.
constexpr std::size_t kHeldByTheFlood = 600;
// The server's defaults this test relies on: what one source may hold in the handshake pool,
// and the records of connections ended in their handshake a second.
constexpr int kPerSourceStartups = rsakeyd::kDefaultPerSourceMaxStartups;
constexpr int kStartupRecordsPerSecond = static_cast<int>(rsakeyd::kStartupRecordsPerWindow);
static_assert(rsakeyd::kSummaryWindowMilliseconds == 1000, "records a second");

void raiseDescriptorLimit()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Closes a flooding connection with a reset: no TIME_WAIT to run out of ports.
void resetConnection(int fd)
{
    const struct linger now {
        1, 0
    };
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd);
}

// A non-blocking connection from the loopback address `from` (host order) to 127.0.0.1:`port`,
// on its way; -1 when it cannot be made.
int connectFrom(std::uint32_t from, std::uint16_t port)
{
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
         errno != EINPROGRESS)) {
        resetConnection(fd);
        return -1;
    }
    return fd;
}

// A flood's thread: runs its work until told to stop, and counts the connections it made.
class FloodThread {
public:
    FloodThread() = default;
    ~FloodThread() { stop(); }
    FloodThread(const FloodThread&) = delete;
    FloodThread& operator=(const FloodThread&) = delete;

    void start(std::function<void()> work) { m_thread = std::thread(std::move(work)); }
    void stop()
    {
        m_stop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    bool stopping() const { return m_stop.load(); }
    void made() { m_made.fetch_add(1); }
    long connections() const { return m_made.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_made{0};
    std::thread m_thread;
};

// Opens bare connections from 127.0.0.2 to a port of 127.0.0.1, as fast as it can, sending
// nothing; holds the newest ones open and resets the older ones (no TIME_WAIT to run out of
// ports). Runs until told to stop, or its bounds; its end closes every socket it holds.
class Flood {
public:
    explicit Flood(std::uint16_t port) : m_port(port)
    {
        m_thread.start([this] { run(); });
    }
    void stop() { m_thread.stop(); }
    long connections() const { return m_thread.connections(); }

private:
    void run()
    {
        const Clock::time_point end = Clock::now() + kFloodBound;
        std::deque<int> held;
        while (!m_thread.stopping() && m_thread.connections() < kMostFloodConnections &&
               Clock::now() < end) {
            const int fd = connectFrom(INADDR_LOOPBACK + 1, m_port);  // 127.0.0.2
            if (fd < 0) {
                std::this_thread::yield();
                continue;
            }
            m_thread.made();
            held.push_back(fd);
            if (held.size() > kHeldByTheFlood) {
                resetConnection(held.front());
                held.pop_front();
            }
        }
        for (const int fd : held) {
            resetConnection(fd);
        }
    }

    const std::uint16_t m_port;
    FloodThread m_thread;  // last: it ends first
};

// Holds `perAddress` stalled connections (bare TCP, silent) from each of `addresses` addresses,
// 127.0.0.2 on, to a port of 127.0.0.1, and opens a new one as soon as the server closes one, so
// that the startups pool stays as full as the flood can make it. Runs until told to stop, or
// its bound; its end resets every socket it holds.
class StalledFlood {
public:
    StalledFlood(std::uint16_t port, int addresses, int perAddress)
        : m_port(port), m_addresses(addresses), m_perAddress(perAddress)
    {
        m_thread.start([this] { run(); });
    }
    void stop() { m_thread.stop(); }
    long connections() const { return m_thread.connections(); }

private:
    void run()
    {
        const Clock::time_point end = Clock::now() + kFloodBound;
        std::vector<pollfd> held;
        std::vector<std::uint32_t> addressOf;
        for (int address = 0; address < m_addresses; ++address) {
            for (int i = 0; i < m_perAddress; ++i) {
                held.push_back({-1, POLLIN, 0});
                addressOf.push_back(INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(address));
            }
        }
        while (!m_thread.stopping() && Clock::now() < end) {
            for (std::size_t i = 0; i < held.size(); ++i) {
                if (held[i].fd < 0 && (held[i].fd = connectFrom(addressOf[i], m_port)) >= 0) {
                    m_thread.made();
                }
            }
            if (::poll(held.data(), held.size(), 20) <= 0) {
                continue;
            }
            for (pollfd& each : held) {
                // Anything from the server is its close (the flood never sends a byte).
                if (each.fd >= 0 && each.revents != 0) {
                    resetConnection(each.fd);
                    each.fd = -1;
                }
                each.revents = 0;
            }
        }
        for (const pollfd& each : held) {
            if (each.fd >= 0) {
                resetConnection(each.fd);
            }
        }
    }

    const std::uint16_t m_port;
    const int m_addresses;
    const int m_perAddress;
    FloodThread m_thread;  // last: it ends first
};

// The most `pid` was seen to hold, sampled by whoever checks.
class DescriptorWatch {
public:
    explicit DescriptorWatch(pid_t pid) : m_pid(pid) {}
    void sample()
    {
        const int now = rsaapi_test::descriptorsOf(m_pid);
        int seen = m_most.load();
        while (now > seen && !m_most.compare_exchange_weak(seen, now)) {
        }
    }
    int most() const { return m_most.load(); }

private:
    const pid_t m_pid;
    std::atomic<int> m_most{0};
};

TEST(KeydFlood, BareConnectionsFromOneAddressLockNobodyOut)
{
    raiseDescriptorLimit();
    rsaapi_test::ScratchDir dir;
    const rsaapi_test::TlsFiles tls(dir);
    ASSERT_TRUE(tls.ok()) << tls.problem();
    const std::string keyFile = rsaapi_test::copyKey(dir, "key_2048.pem", "key.pem");
    const RsaKey key = rsaapi_test::loadKey("key_2048.pem");
    const std::string socket = dir.file("keyd.sock");
    rsaapi_test::KeydProcess server(dir,
                                    {"--key", keyFile, "--listen", "unix:" + socket, "--allow-uid",
                                     std::to_string(::getuid()), "--listen", "tls:127.0.0.1:0",
                                     "--tls-cert", tls.server.cert, "--tls-key", tls.server.key,
                                     "--tls-ca", tls.ca, "--request-timeout", "60"});
    ASSERT_TRUE(server.started()) << server.log();
    const std::uint16_t port = server.tlsPort();
    const std::string routes = dir.file("routes");
    rsaapi_test::replaceFile(routes, "3000.0 tls:127.0.0.1:" + std::to_string(port) +
                                         " ca=" + tls.ca + " cert=" + tls.client.cert +
                                         " key=" + tls.client.key + " timeout=20\n");
    ASSERT_EQ(::setenv("RSAAPI_ROUTES", routes.c_str(), 1), 0);
    const int idleDescriptors = rsaapi_test::descriptorsOf(server.pid());
    ASSERT_GT(idleDescriptors, 0);
    const long idleKilobytes = rsaapi_test::residentKilobytes(server.pid());
    const int linesBefore = rsaapi_test::occurrences(server.log(), "\n");
    DescriptorWatch descriptors(server.pid());

    // A client of 127.0.0.1 in its handshake, older than every connection of the flood: the
    // first a server that cuts its oldest would push out.
    rsaapi_test::TcpClient midHandshake(port);
    ASSERT_TRUE(midHandshake.connected());

    const Clock::time_point floodStart = Clock::now();
    Flood flood(port);
    std::atomic<int> servedUnix{0};
    std::thread unixClients([&] {
        for (int i = 0; i < kUnixClients; ++i) {
            rsaapi_test::UnixClient client(socket);
            std::this_thread::sleep_for(kUnixClientThinks);
            if (!client.connected() || !client.send(rsaapi_test::requestBytes())) {
                continue;
            }
            const auto received = client.readToEnd(kServedUnderFlood);
            rsaapi_wire::Frame frame;
            RsaKey got;
            if (rsaapi_test::parseAnswer(received.bytes, frame) &&
                rsaapi_test::keyOfAnswer(frame.body, got) && got.modulus == key.modulus) {
                servedUnix.fetch_add(1);
            }
            descriptors.sample();
        }
    });
    int servedTls = 0;
    for (int i = 0; i < kTlsCalls; ++i) {
        const rsaapi_test::ChannelKey got = rsaapi_test::askChannelForKey();
        if (got.result == 0 && got.hasModulus && got.modulus == key.modulus) {
            ++servedTls;
        }
        descriptors.sample();
    }
    unixClients.join();
    descriptors.sample();
    const long floodKilobytes = rsaapi_test::residentKilobytes(server.pid());
    flood.stop();
    const auto floodSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - floodStart).count() + 1;

    EXPECT_EQ(servedUnix.load(), kUnixClients);
    EXPECT_EQ(servedTls, kTlsCalls);
    struct pollfd watch {
        midHandshake.fd(), POLLIN, 0
    };
    EXPECT_EQ(::poll(&watch, 1, 0), 0) << "the client in its handshake was cut";
    EXPECT_GT(flood.connections(), 1000) << "the flood was no flood";

    // What one source may hold, the connections accepted in a turn whose closing waits for its
    // end (from each listener: reservedDescriptors), and this test's own clients.
    EXPECT_LE(descriptors.most(),
              idleDescriptors + kPerSourceStartups + rsakeyd::kAcceptsPerTurn * 2 + 4)
        << "descriptors held under the flood";
#if !defined(RSAAPI_SANITIZED)
    // What a held connection costs is bounded and so is their number. (Sanitizers keep freed
    // memory back on purpose, so only the plain build can show this.)
    EXPECT_LE(floodKilobytes - idleKilobytes, 32 * 1024) << "KiB grown under the flood";
#endif
    (void)idleKilobytes;
    (void)floodKilobytes;

    // Stopped first, so that every record and summary is written. Each exchange that was served
    // has its record; the flood's connections, a few records and a summary a second each.
    EXPECT_EQ(server.stop(), 0);
    const std::string log = server.log();
    EXPECT_EQ(rsaapi_test::occurrences(log, "key sent"), kUnixClients + kTlsCalls);
    const int lines = rsaapi_test::occurrences(log, "\n") - linesBefore;
    EXPECT_LE(lines,
              kUnixClients + kTlsCalls + (floodSeconds + 2) * (kStartupRecordsPerSecond + 2) + 2)
        << "records in " << floodSeconds << " s of flood; the log's last part:\n"
        << log.substr(log.size() - std::min<std::size_t>(log.size(), 4000));
    EXPECT_NE(log.find("most from 127.0.0.2 ("), std::string::npos);
}

// The startups pool filled by five addresses (five times what one source may hold is more than
// the pool): a client whose address completed a verified handshake before the flood is served,
// each call within its 2 s, though its new connections find the pool full.
TEST(KeydFlood, StalledConnectionsFromManyAddressesLockNoKnownClientOut)
{
    raiseDescriptorLimit();
    rsaapi_test::ScratchDir dir;
    const rsaapi_test::TlsFiles tls(dir);
    ASSERT_TRUE(tls.ok()) << tls.problem();
    const std::string keyFile = rsaapi_test::copyKey(dir, "key_2048.pem", "key.pem");
    const RsaKey key = rsaapi_test::loadKey("key_2048.pem");
    // One TLS thread: the startups pool's limits hold for each, and the five addresses fill
    // this one's.
    rsaapi_test::KeydProcess server(
        dir, {"--key", keyFile, "--listen", "tls:127.0.0.1:0", "--tls-cert", tls.server.cert,
              "--tls-key", tls.server.key, "--tls-ca", tls.ca, "--tls-threads", "1"});
    ASSERT_TRUE(server.started()) << server.log();
    const std::uint16_t port = server.tlsPort();
    const std::string routes = dir.file("routes");
    rsaapi_test::replaceFile(routes, "3000.0 tls:127.0.0.1:" + std::to_string(port) +
                                         " ca=" + tls.ca + " cert=" + tls.client.cert +
                                         " key=" + tls.client.key + " timeout=2\n");
    ASSERT_EQ(::setenv("RSAAPI_ROUTES", routes.c_str(), 1), 0);
    const auto served = [&] {
        const rsaapi_test::ChannelKey got = rsaapi_test::askChannelForKey(CProcID(3000, 0), 2);
        return got.result == 0 && got.hasModulus && got.modulus == key.modulus;
    };
    ASSERT_TRUE(served()) << "before the flood\n" << server.log();

    constexpr int kAddresses = 5;
    constexpr int kCalls = 20;
    StalledFlood flood(port, kAddresses, kPerSourceStartups);
    ASSERT_TRUE(server.awaitLog("the server is full of unauthenticated connections", kFloodBound))
        << "the flood never filled the pool\n"
        << server.log();
    int servedCalls = 0;
    for (int i = 0; i < kCalls; ++i) {
        servedCalls += served() ? 1 : 0;
    }
    const long made = flood.connections();
    flood.stop();
    EXPECT_GE(servedCalls, kCalls - 1)
        << "of " << kCalls << "; the log's last part:\n"
        << server.log().substr(server.log().size() -
                               std::min<std::size_t>(server.log().size(), 4000));
    EXPECT_GT(made, kAddresses * kPerSourceStartups) << "the flood was no flood";
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
