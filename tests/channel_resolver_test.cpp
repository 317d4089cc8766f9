// Name lookups that the resolver does not answer: at most kMaxLookupsUnderWay of one route run at
// once, a call past the bound fails at once (over a TLS route with kTimedOut and a record saying
// the resolver is busy), no thread is left behind beyond the bound, and once the held lookups
// end, lookups work again. The resolver is the tests' stand-in, which holds each lookup until
// released: no name server is asked.
#include "host_lookup.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "asn_phy_cmd.h"
#include "frame.h"
#include "key_server_target.h"
#include "support/channel_peer.h"
#include "support/forked_call.h"
#include "support/log_capture.h"
#include "support/tls_files.h"
// The message library's header last: Snacc's headers bring macros of their own.
#include "security_messages.h"

// ThreadSanitizer ends a child of a threaded process when it starts a thread.
#if defined(__SANITIZE_THREAD__)
#define RSAAPI_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RSAAPI_TEST_THREAD_SANITIZER 1
#endif
#endif

namespace {

using platform_command::kMaxLookupsUnderWay;
using platform_command::LookupStatus;
using platform_command::SocketAddress;
using rsaapi_wire::HostPort;
using Clock = std::chrono::steady_clock;

// A resolver that answers at once with 127.0.0.1.
bool answeringResolver(const std::string& /*host*/, std::uint16_t port,
                       std::vector<SocketAddress>& addresses)
{
    SocketAddress address;
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address.address);
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(port);
    ipv4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.length = sizeof *ipv4;
    addresses.push_back(address);
    return true;
}

// The holding resolver's state: lookups wait inside it until released, then find 127.0.0.1.
std::mutex g_heldMutex;
std::condition_variable g_heldChanged;
bool g_released = false;
int g_entered = 0;

bool heldResolver(const std::string& /*host*/, std::uint16_t port,
                  std::vector<SocketAddress>& addresses)
{
    std::unique_lock<std::mutex> lock(g_heldMutex);
    ++g_entered;
    g_heldChanged.notify_all();
    g_heldChanged.wait(lock, [] { return g_released; });
    return answeringResolver("", port, addresses);
}

// The threads of this process now.
int threadCount()
{
    int count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] != '.') {
                ++count;
            }
        }
        ::closedir(tasks);
    }
    return count;
}

HostPort endpointOf(const std::string& text)
{
    HostPort endpoint;
    const char* reason = nullptr;
    EXPECT_TRUE(rsaapi_wire::parseHostPort(text, false, endpoint, reason)) << reason;
    return endpoint;
}

LookupStatus lookUp(const std::string& text, Clock::duration wait)
{
    std::vector<SocketAddress> addresses;
    return platform_command::lookUpHost(endpointOf(text), Clock::now() + wait, addresses);
}

class HeldLookups : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A thread started and ended first, so that a runtime that starts a helper thread of its
        // own with the first thread (ThreadSanitizer does) has it in the count before.
        std::thread([] {}).join();
        threadsBefore = threadCount();
        ASSERT_GT(threadsBefore, 0) << "no /proc/self/task";
        platform_command::setNameResolver(&heldResolver);
    }

    // Ends the held lookups and waits, bounded, until their threads are gone, also after a
    // failure, so that none outlives the test.
    void TearDown() override
    {
        release();
        EXPECT_TRUE(threadsEnd()) << threadCount() << " threads, " << threadsBefore << " before";
        platform_command::setNameResolver(nullptr);
    }

    // Starts `count` lookups of `text` that the resolver holds; each caller stops waiting soon.
    void holdLookups(const std::string& text, int count)
    {
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(lookUp(text, std::chrono::milliseconds(20)), LookupStatus::timedOut);
        }
    }

    // Waits, bounded, until `count` lookups have entered the resolver.
    bool awaitEntered(int count)
    {
        std::unique_lock<std::mutex> lock(g_heldMutex);
        return g_heldChanged.wait_for(lock, std::chrono::seconds(30),
                                      [count] { return g_entered >= count; });
    }

    static int entered()
    {
        const std::lock_guard<std::mutex> lock(g_heldMutex);
        return g_entered;
    }

    static void release()
    {
        const std::lock_guard<std::mutex> lock(g_heldMutex);
        g_released = true;
        g_heldChanged.notify_all();
    }

    bool threadsEnd()
    {
        const auto limit = Clock::now() + std::chrono::seconds(30);
        while (threadCount() > threadsBefore) {
            if (Clock::now() > limit) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    int threadsBefore = 0;
};

TEST_F(HeldLookups, PastTheBoundACallFailsAtOnceAndStartsNoThread)
{
    holdLookups("keyd.test:4433", kMaxLookupsUnderWay);
    ASSERT_TRUE(awaitEntered(kMaxLookupsUnderWay));
    EXPECT_LE(threadCount(), threadsBefore + kMaxLookupsUnderWay);

    // Many more calls, each of which would wait: none starts a lookup, none leaves a thread.
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(lookUp("keyd.test:4433", std::chrono::seconds(2)), LookupStatus::busy);
    }
    EXPECT_EQ(entered(), kMaxLookupsUnderWay);
    EXPECT_LE(threadCount(), threadsBefore + kMaxLookupsUnderWay);

    // The bound is per route: another host, or the same host on another port, is looked up.
    EXPECT_EQ(lookUp("other.test:4433", std::chrono::milliseconds(20)), LookupStatus::timedOut);
    EXPECT_EQ(lookUp("keyd.test:4434", std::chrono::milliseconds(20)), LookupStatus::timedOut);
    EXPECT_TRUE(awaitEntered(kMaxLookupsUnderWay + 2));

    // Addresses need no resolver, whatever it does.
    EXPECT_EQ(lookUp("127.0.0.1:4433", std::chrono::seconds(2)), LookupStatus::found);
}

TEST_F(HeldLookups, OnceTheHeldLookupsEndLookupsWorkAgain)
{
    holdLookups("keyd.test:4433", kMaxLookupsUnderWay);
    ASSERT_TRUE(awaitEntered(kMaxLookupsUnderWay));
    ASSERT_EQ(lookUp("keyd.test:4433", std::chrono::seconds(2)), LookupStatus::busy);

    release();
    ASSERT_TRUE(threadsEnd());
    std::vector<SocketAddress> addresses;
    ASSERT_EQ(platform_command::lookUpHost(endpointOf("keyd.test:4433"),
                                           Clock::now() + std::chrono::seconds(30), addresses),
              LookupStatus::found);
    ASSERT_EQ(addresses.size(), 1u);
    const auto& found = reinterpret_cast<const sockaddr_in&>(addresses[0].address);
    EXPECT_EQ(ntohs(found.sin_port), 4433);
    // As many as the bound again, each waited for to its end.
    for (int i = 0; i < kMaxLookupsUnderWay + 2; ++i) {
        EXPECT_EQ(lookUp("keyd.test:4433", std::chrono::seconds(30)), LookupStatus::found);
    }
}

TEST_F(HeldLookups, TlsRouteWithTheResolverBusyTimesOutAtOnceAndSaysWhy)
{
    rsaapi_test::ScratchDir dir;
    const rsaapi_test::TlsFiles tls{dir};
    ASSERT_TRUE(tls.ok()) << tls.problem();
    const std::string routes = dir.file("routes");
    rsaapi_test::replaceFile(
        routes, "# a key server elsewhere\n3000.0 tls:keyd.test:4433 ca=" + tls.ca +
                    " cert=" + tls.client.cert + " key=" + tls.client.key + " timeout=20\n");
    ASSERT_EQ(::setenv("RSAAPI_ROUTES", routes.c_str(), 1), 0);

    holdLookups("keyd.test:4433", kMaxLookupsUnderWay);
    ASSERT_TRUE(awaitEntered(kMaxLookupsUnderWay));
    const rsaapi_test::LogCapture log;
    const asn_security::AsnGetRsaKeyReq request;
    asn_security::AsnGetRsaKeyRsp response;
    EXPECT_EQ(CAsnPhyCmd::Exec(rsaapi_wire::kCommandGetRsaKey, request, response, CProcID(3000, 0),
                               60, 0, 0),
              CAsnPhyCmd::kTimedOut);
    EXPECT_EQ(entered(), kMaxLookupsUnderWay);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].code, static_cast<unsigned int>(CAsnPhyCmd::kTimedOut));
    EXPECT_EQ(records[0].text,
              "route of 3000.0 (routes file line 2): TLS with keyd.test:4433: the name resolver "
              "is busy: " +
                  std::to_string(kMaxLookupsUnderWay) + " lookups of keyd.test under way");
}

// A child forked while lookups of a route are under way (in threads the child does not have)
// starts with none under way: its own lookups of that route are not refused as busy.
TEST_F(HeldLookups, ChildForkedWithTheBoundReachedStartsWithNoneUnderWay)
{
#if defined(RSAAPI_TEST_THREAD_SANITIZER)
    GTEST_SKIP() << "ThreadSanitizer ends a child of a threaded process that starts a thread";
#endif
    holdLookups("keyd.test:4433", kMaxLookupsUnderWay);
    ASSERT_TRUE(awaitEntered(kMaxLookupsUnderWay));
    ASSERT_EQ(lookUp("keyd.test:4433", std::chrono::seconds(2)), LookupStatus::busy);
    const int child = rsaapi_test::resultInForkedChild(
        [] {
            platform_command::setNameResolver(&answeringResolver);
            switch (lookUp("keyd.test:4433", std::chrono::seconds(30))) {
            case LookupStatus::found:
                return 0;
            case LookupStatus::busy:
                return 1;
            default:
                return 2;
            }
        },
        std::chrono::seconds(60));
    EXPECT_EQ(child, 0) << "1: busy with the parent's lookups; -1: it did not end";
    EXPECT_EQ(lookUp("keyd.test:4433", std::chrono::seconds(2)), LookupStatus::busy)
        << "the parent's lookups are still under way";
}

}  // namespace
