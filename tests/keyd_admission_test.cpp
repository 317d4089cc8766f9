// The key server's way in for known sources during a flood, checked alone with a clock the
// test holds: the table of sources that completed a verified handshake (its bound, its aging),
// what the startups pool's admission decides for a remembered source, and the handshake
// deadline as the pool fills.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "connection_pool.h"
#include "keyd_limits.h"
#include "source_memory.h"

namespace {

using rsakeyd::SourceMemory;
using rsakeyd::StartupAdmission;
using rsakeyd::StartupLimits;
using rsakeyd::StartupVerdict;
using std::chrono::seconds;

const SourceMemory::Clock::time_point kStart = SourceMemory::Clock::now();

SourceMemory::Clock::time_point at(int second)
{
    return kStart + seconds(second);
}

std::string address(int n)
{
    return "10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256);
}

TEST(KeydSourceMemory, KeepsTheMostRecentSourcesUpToItsBound)
{
    SourceMemory sources(rsakeyd::kRememberedSources, seconds(3600));
    const int bound = static_cast<int>(rsakeyd::kRememberedSources);
    for (int n = 0; n < bound; ++n) {
        sources.remember(address(n), at(0));
    }
    EXPECT_EQ(sources.size(at(1)), rsakeyd::kRememberedSources);
    // The first is verified again: the newest now, so the second is the least recent.
    sources.remember(address(0), at(1));
    sources.remember(address(bound), at(2));
    EXPECT_EQ(sources.size(at(2)), rsakeyd::kRememberedSources) << "never beyond its bound";
    EXPECT_TRUE(sources.remembers(address(0), at(2)));
    EXPECT_FALSE(sources.remembers(address(1), at(2))) << "the least recent is forgotten";
    EXPECT_TRUE(sources.remembers(address(2), at(2)));
    EXPECT_TRUE(sources.remembers(address(bound), at(2)));
    // A flood of new sources pushes out every old one, never more than the bound.
    for (int n = 0; n < 3 * bound; ++n) {
        sources.remember(address(10000 + n), at(3));
    }
    EXPECT_EQ(sources.size(at(3)), rsakeyd::kRememberedSources);
    EXPECT_FALSE(sources.remembers(address(0), at(3)));
    EXPECT_TRUE(sources.remembers(address(10000 + 3 * bound - 1), at(3)));
}

TEST(KeydSourceMemory, ForgetsASourceItsLifetimeAfterItsLastVerifiedHandshake)
{
    SourceMemory sources(8, seconds(100));
    sources.remember("192.0.2.1", at(0));
    sources.remember("192.0.2.2", at(50));
    EXPECT_TRUE(sources.remembers("192.0.2.1", at(99)));
    EXPECT_FALSE(sources.remembers("192.0.2.1", at(100)));
    EXPECT_TRUE(sources.remembers("192.0.2.2", at(100)));
    EXPECT_EQ(sources.size(at(100)), 1u);
    // A new verified handshake starts its lifetime again.
    sources.remember("192.0.2.2", at(120));
    EXPECT_TRUE(sources.remembers("192.0.2.2", at(219)));
    EXPECT_FALSE(sources.remembers("192.0.2.2", at(220)));
    EXPECT_EQ(sources.size(at(220)), 0u);
    // An expired source takes no room from a new one.
    SourceMemory two(2, seconds(10));
    two.remember("192.0.2.1", at(0));
    two.remember("192.0.2.2", at(5));
    two.remember("192.0.2.3", at(11));
    EXPECT_TRUE(two.remembers("192.0.2.2", at(12)));
    EXPECT_TRUE(two.remembers("192.0.2.3", at(12)));
}

TEST(KeydSourceMemory, NeverRemembersAnUnknownSource)
{
    SourceMemory sources(8, seconds(100));
    sources.remember("", at(0));
    sources.remember("?", at(0));
    EXPECT_FALSE(sources.remembers("", at(1)));
    EXPECT_FALSE(sources.remembers("?", at(1)));
    EXPECT_EQ(sources.size(at(1)), 0u);
}

TEST(KeydStartupAdmission, ARememberedSourceSkipsEarlyRefusalAndPushesOutInAFullPool)
{
    const StartupLimits limits{10, 30, 20, 5};
    struct Case {
        const char* what;
        int fromSource;
        std::size_t held;
        double draw;
        StartupVerdict unknown;     // for a source not remembered
        StartupVerdict remembered;  // for one remembered
    };
    const Case cases[] = {
        {"below START", 0, 5, 0.0, StartupVerdict::admit, StartupVerdict::admit},
        {"at START, a draw under RATE", 0, 10, 0.0, StartupVerdict::refusedEarly,
         StartupVerdict::admit},
        {"one short of FULL", 0, 19, 90.0, StartupVerdict::refusedEarly, StartupVerdict::admit},
        {"at FULL", 0, 20, 99.9, StartupVerdict::poolFull, StartupVerdict::pushOut},
        {"the source at its bound", 5, 5, 99.9, StartupVerdict::sourceFull,
         StartupVerdict::sourceFull},
        {"the source at its bound in a full pool", 5, 20, 0.0, StartupVerdict::sourceFull,
         StartupVerdict::sourceFull},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        StartupAdmission admission(limits);
        for (int i = 0; i < each.fromSource; ++i) {
            admission.entered("127.0.0.1");
        }
        EXPECT_EQ(admission.judge("127.0.0.1", each.held, each.draw, false), each.unknown);
        EXPECT_EQ(admission.judge("127.0.0.1", each.held, each.draw, true), each.remembered);
    }
}

TEST(KeydStartupAdmission, TheHandshakeDeadlineFallsFromStartToATenthAtFull)
{
    StartupLimits limits{100, 30, 200, 50};
    struct Case {
        std::size_t held;
        long milliseconds;
    };
    const Case cases[] = {
        {0, 5000}, {99, 5000}, {100, 5000}, {150, 2750}, {190, 950}, {200, 500}, {400, 500},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.held);
        EXPECT_EQ(rsakeyd::handshakeDeadlineMilliseconds(5000, each.held, limits),
                  each.milliseconds);
    }
    // START equal to FULL: the whole deadline until the pool is full.
    limits.begin = 200;
    EXPECT_EQ(rsakeyd::handshakeDeadlineMilliseconds(5000, 199, limits), 5000);
    EXPECT_EQ(rsakeyd::handshakeDeadlineMilliseconds(5000, 200, limits), 500);
}

}  // namespace
