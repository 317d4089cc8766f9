// The start's checks, the component both a start and rsakeyd --check run, in the test's own
// process: which problems each set of options has, in which order, where a start stops, and
// what a start without problems gets to serve with.
#include "start_checks.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/forked_call.h"
#include "support/keyd_process.h"
#include "support/test_keys.h"
#include "support/tls_files.h"
#include "support/under_memcheck.h"

namespace {

using rsakeyd::CheckMode;
using rsakeyd::KeydOptions;
using rsakeyd::StartCheck;

class StartChecks : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tls.ok()) << tls.problem(); }

    KeydOptions unixServer(const std::string& keyFile) const
    {
        KeydOptions options;
        options.keyFile = keyFile;
        options.socketPath = dir.file("keyd.sock");
        options.allowUids = {0};
        return options;
    }
    KeydOptions withTls(KeydOptions options, const std::string& tlsKey) const
    {
        options.tlsCertFile = tls.server.cert;
        options.tlsKeyFile = tlsKey;
        options.tlsCaFile = tls.ca;
        options.tlsListens.push_back({"127.0.0.1", rsaapi_wire::HostKind::ipv4, 0});
        return options;
    }

    rsaapi_test::ScratchDir dir;
    const rsaapi_test::TlsFiles tls{dir};
    const std::string key = rsaapi_test::copyKey(dir, "key_2048.pem", "key.pem");
    const std::string medium = rsaapi_test::copyKey(dir, "key_1024_a.pem", "medium.pem");
    const std::string open = [this] {
        const std::string path = rsaapi_test::copyKey(dir, "key_2048.pem", "open.pem");
        ::chmod(path.c_str(), 0644);
        return path;
    }();
};

TEST_F(StartChecks, EachSetOfOptionsHasItsProblemsInTheStartsOrder)
{
    struct Case {
        const char* name;
        KeydOptions options;
        CheckMode mode;
        std::vector<const char*> problems;  // words of each line, in order
        bool served;                        // a key and, with TLS, settings to serve with
    };
    KeydOptions noFiles = withTls(unixServer(dir.file("missing.pem")), tls.server.key);
    noFiles.tlsCaFile = dir.file("missing-ca.pem");
    const Case cases[] = {
        {"a good Unix server", unixServer(key), CheckMode::check, {}, true},
        {"a good Unix and TLS server",
         withTls(unixServer(key), tls.server.key),
         CheckMode::check,
         {},
         true},
        {"a key file others may read", unixServer(open), CheckMode::check, {"are too open"}, false},
        {"a TLS key of another certificate",
         withTls(unixServer(key), tls.client.key),
         CheckMode::check,
         {"does not match the certificate"},
         false},
        {"both, checked",
         withTls(unixServer(open), tls.client.key),
         CheckMode::check,
         {"are too open", "does not match the certificate"},
         false},
        {"both, started",
         withTls(unixServer(open), tls.client.key),
         CheckMode::start,
         {"are too open"},
         false},
        {"no files at all, checked",
         noFiles,
         CheckMode::check,
         {"cannot open the key file", "cannot use the TLS authority file"},
         false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const StartCheck checked = rsakeyd::checkStart(each.options, nullptr, each.mode);
        ASSERT_EQ(checked.problems.size(), each.problems.size());
        for (std::size_t i = 0; i < each.problems.size(); ++i) {
            EXPECT_NE(checked.problems[i].find(each.problems[i]), std::string::npos)
                << checked.problems[i];
            EXPECT_EQ(checked.problems[i].find('\n'), std::string::npos) << "one line";
        }
        if (each.served) {
            ASSERT_TRUE(checked.key);
            EXPECT_EQ(checked.key->bits(), 2048);
            EXPECT_EQ(static_cast<bool>(checked.tls.context), !each.options.tlsListens.empty());
            EXPECT_GT(checked.descriptors, 0u);
            EXPECT_TRUE(checked.warnings.empty());
        }
    }
}

// A check has no sockets to count: the options of a listener stand for the socket a service
// manager would hand over, so that the descriptor limit is checked for those too.
TEST_F(StartChecks, ACheckCountsTheListenersTheOptionsStandFor)
{
    struct Case {
        const char* name;
        KeydOptions options;
        bool unixSocket;
        bool tls;
        int count;
    };
    KeydOptions allowListOnly;
    allowListOnly.allowGids = {0};
    KeydOptions tlsFilesOnly = withTls(KeydOptions(), tls.server.key);
    tlsFilesOnly.tlsListens.clear();
    KeydOptions twoTlsAddresses = withTls(unixServer(key), tls.server.key);
    twoTlsAddresses.tlsListens.push_back({"::1", rsaapi_wire::HostKind::ipv6, 0});
    const Case cases[] = {
        {"nothing but the key", KeydOptions(), false, false, 0},
        {"allow lists only", allowListOnly, true, false, 1},
        {"TLS files only", tlsFilesOnly, false, true, 1},
        {"a socket path", unixServer(key), true, false, 1},
        {"a socket path and two TLS addresses", twoTlsAddresses, true, true, 3},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const rsakeyd::StartListeners listeners = rsakeyd::startListeners(each.options, nullptr);
        EXPECT_EQ(listeners.unixSocket, each.unixSocket);
        EXPECT_EQ(listeners.tls, each.tls);
        EXPECT_EQ(listeners.count, each.count);
    }
}

// Under a limit the connections cannot fit in, the check and the start give the same line; the
// check changes no limit, the start sets the soft limit to exactly what it needs.
TEST_F(StartChecks, DescriptorLimitIsCheckedAndOnlyAStartSetsIt)
{
    // valgrind keeps the hard descriptor limit as it found it (its own descriptors live above
    // it), so under memcheck the child cannot lower it; the other builds run this test.
    if (rsaapi_test::underMemcheck()) {
        GTEST_SKIP() << "under valgrind, which refuses to lower the hard descriptor limit";
    }
    const int outcome = rsaapi_test::resultInForkedChild(
        [this] {
            const struct rlimit low {
                64, 64
            };
            if (::setrlimit(RLIMIT_NOFILE, &low) != 0) {
                return 10;
            }
            const KeydOptions options = unixServer(key);
            const StartCheck checked = rsakeyd::checkStart(options, nullptr, CheckMode::check);
            const StartCheck started = rsakeyd::checkStart(options, nullptr, CheckMode::start);
            if (checked.problems.size() != 1 ||
                checked.problems[0].find("descriptors, but the limit is 64") == std::string::npos) {
                return 11;
            }
            return started.problems == checked.problems ? 0 : 12;
        },
        std::chrono::seconds(60));
    EXPECT_EQ(outcome, 0) << "10: no limit set, 11: not the check's line, 12: not the start's";

    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    const KeydOptions options = unixServer(key);
    const rsakeyd::StartListeners listeners = rsakeyd::startListeners(options, nullptr);
    std::string reason;
    const rlim_t needed = rsakeyd::fitDescriptorLimit(options, listeners, false, reason);
    ASSERT_GT(needed, 0u) << reason;
    EXPECT_EQ(needed, static_cast<rlim_t>(options.maxConnections) +
                          static_cast<rlim_t>(rsakeyd::reservedDescriptors(1)));
    struct rlimit after {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_cur) << "a check changed the limit";
    ASSERT_EQ(rsakeyd::fitDescriptorLimit(options, listeners, true, reason), needed) << reason;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, needed);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

// The key file's check is the reload's too: a good file gives its answer, a refused one its
// problem's code, and a key under 2048 bits its warning.
TEST_F(StartChecks, KeyFileCheckGivesTheAnswerOrTheCodeAndReason)
{
    const rsakeyd::CheckedKey good = rsakeyd::checkKeyFile(key);
    ASSERT_TRUE(good.answer) << good.reason;
    EXPECT_EQ(good.answer->bits(), 2048);
    EXPECT_EQ(good.code, 0u);
    EXPECT_TRUE(good.warning.empty());

    const rsakeyd::CheckedKey warned = rsakeyd::checkKeyFile(medium);
    ASSERT_TRUE(warned.answer) << warned.reason;
    EXPECT_NE(warned.warning.find("has only 1024 bits"), std::string::npos) << warned.warning;

    const rsakeyd::CheckedKey refused = rsakeyd::checkKeyFile(open);
    EXPECT_FALSE(refused.answer);
    EXPECT_EQ(refused.code, static_cast<unsigned>(rsakeyd::KeyFileProblem::tooOpen));
    EXPECT_NE(refused.reason.find("are too open"), std::string::npos) << refused.reason;
}

}  // namespace
