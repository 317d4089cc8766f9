// Two real rsakeyd processes with the same key, routed in turn: the library gets the default key
// from the second when the first is dead, killed while many processes ask, or fails this
// process's TLS; a first server that refuses this process ends the call.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "asn_phy_cmd.h"
#include "frame.h"
#include "rsaapi.h"
#include "support/keyd_client.h"
#include "support/keyd_process.h"
#include "support/log_capture.h"
#include "support/loopback_port.h"
#include "support/test_keys.h"
#include "support/tls_files.h"
// The message library's header last: Snacc's headers bring macros of their own.
#include "security_messages.h"

namespace {

using rsaapi_test::closedLoopbackPort;
using rsaapi_test::KeydProcess;
using rsaapi_test::LogCapture;
using rsaapi_test::ScratchDir;

constexpr const char* kFetchFailed = "FRAME_CMD_GET_RSAKEY error.";
// How long the test waits, at most, for all its children to report.
constexpr std::chrono::seconds kChildrenBound{120};

// A round trip without a key in this process: 0 when the text decrypts back to the password.
int roundTripWithoutAKey()
{
    const std::string password = rsaapi_test::patternBytes(40);
    AutoPassword text;
    if (TRsaAlgorithm::encrypt(AutoPassword(password), text, nullptr) != 0) {
        return 1;
    }
    AutoPassword back;
    if (TRsaAlgorithm::decrypt(text, back, nullptr) != 0) {
        return 2;
    }
    return rsaapi_test::bytesOf(back) == password ? 0 : 3;
}

// Child processes of the test, each making one round trip without a key and reporting its
// result through a pipe of its own (not its exit status, which valgrind takes for its own). The
// holder kills and reaps every child still there when it ends, also when the test fails.
class AskingChildren {
public:
    AskingChildren() = default;
    AskingChildren(const AskingChildren&) = delete;
    AskingChildren& operator=(const AskingChildren&) = delete;
    ~AskingChildren()
    {
        for (Child& child : m_children) {
            if (child.pid > 0) {
                ::kill(child.pid, SIGKILL);
                ::waitpid(child.pid, nullptr, 0);
            }
            if (child.pipe >= 0) {
                ::close(child.pipe);
            }
        }
    }

    // Starts `count` more children; false when the system would not.
    bool start(int count)
    {
        for (int i = 0; i < count; ++i) {
            int channel[2];
            if (::pipe(channel) != 0) {
                return false;
            }
            const pid_t parent = ::getpid();
            std::fflush(nullptr);
            const pid_t pid = ::fork();
            if (pid < 0) {
                ::close(channel[0]);
                ::close(channel[1]);
                return false;
            }
            if (pid == 0) {
                ::close(channel[0]);
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent) {
                    ::_exit(1);
                }
                const unsigned char result = static_cast<unsigned char>(roundTripWithoutAKey());
                const ssize_t written = ::write(channel[1], &result, 1);
                ::_exit(written == 1 ? 0 : 1);
            }
            ::close(channel[1]);
            m_children.push_back(Child{pid, channel[0], -1});
        }
        return true;
    }

    // Waits, at most `bound` in all, for every child's result: each 0 to 255, or -1 for a
    // child that gave none. Every child is reaped before this returns.
    std::vector<int> results(std::chrono::seconds bound)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            std::vector<pollfd> waiting;
            for (const Child& child : m_children) {
                if (child.pipe >= 0) {
                    waiting.push_back(pollfd{child.pipe, POLLIN, 0});
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (waiting.empty() || left.count() <= 0) {
                break;
            }
            if (::poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) < 0) {
                break;
            }
            for (Child& child : m_children) {
                for (const pollfd& each : waiting) {
                    if (each.fd == child.pipe && each.revents != 0) {
                        unsigned char result = 0;
                        child.result = ::read(child.pipe, &result, 1) == 1 ? result : -1;
                        ::close(child.pipe);
                        child.pipe = -1;
                    }
                }
            }
        }
        std::vector<int> all;
        for (Child& child : m_children) {
            if (child.pipe >= 0) {
                ::kill(child.pid, SIGKILL);
                ::close(child.pipe);
                child.pipe = -1;
            }
            ::waitpid(child.pid, nullptr, 0);
            child.pid = -1;
            all.push_back(child.result);
        }
        return all;
    }

private:
    struct Child {
        pid_t pid;
        int pipe;
        int result;
    };
    std::vector<Child> m_children;
};

class TwoKeyServers : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::setenv("RSAAPI_ROUTES", routes.c_str(), 1), 0); }

    // A server on `socket` with the key file of the test, allowing `uid`, and `more` options.
    std::vector<std::string> arguments(const std::string& socket, uid_t uid,
                                       const std::vector<std::string>& more = {}) const
    {
        std::vector<std::string> all = {"--key",          keyFile,       "--listen",
                                        "unix:" + socket, "--allow-uid", std::to_string(uid)};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }

    // The routes file: a comment on line 1, then one line per route of 3000.0.
    void route(const std::vector<std::string>& lines)
    {
        std::string text = "# two key servers with one key\n";
        for (const std::string& line : lines) {
            text += "3000.0 " + line + "\n";
        }
        rsaapi_test::writeFile(routes, text);
    }

    ScratchDir dir;
    const std::string first = dir.file("first.sock");
    const std::string second = dir.file("second.sock");
    const std::string routes = dir.file("routes");
    const std::string keyFile = rsaapi_test::copyKey(dir, "key_2048.pem", "key.pem");
    const RsaKey key = rsaapi_test::loadKey("key_2048.pem");
};

// The first server is killed (SIGKILL, as a crash) while children ask for the key, and more
// children ask after it: none of them fails, the second server serves them.
TEST_F(TwoKeyServers, FirstKilledWhileManyProcessesAskNoneFails)
{
    constexpr int kBefore = 16;
    constexpr int kAfter = 16;
    KeydProcess firstServer(dir, arguments(first, ::getuid()));
    ASSERT_TRUE(firstServer.started()) << firstServer.log();
    KeydProcess secondServer(dir, arguments(second, ::getuid()));
    ASSERT_TRUE(secondServer.started()) << secondServer.log();
    route({"unix:" + first + " timeout=10", "unix:" + second + " timeout=10"});

    AskingChildren children;
    ASSERT_TRUE(children.start(kBefore));
    // Killed once it has served the first of them: the others are then asking, or about to.
    EXPECT_TRUE(firstServer.awaitLog("key sent", rsaapi_test::kServerStartBound))
        << firstServer.log();
    ASSERT_TRUE(firstServer.kill());
    ASSERT_TRUE(children.start(kAfter));

    const std::vector<int> results = children.results(kChildrenBound);
    ASSERT_EQ(results.size(), static_cast<std::size_t>(kBefore + kAfter));
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i], 0) << "child " << i << " (-1: no result)";
    }
    const int servedByFirst = rsaapi_test::occurrences(firstServer.log(), "key sent");
    const int servedBySecond = rsaapi_test::occurrences(secondServer.log(), "key sent");
    EXPECT_GE(servedByFirst, 1);
    EXPECT_GE(servedBySecond, kAfter) << "every child started after the kill asks the second";
}

// The deployment's answer to this process is the same everywhere: a refusal by the first server
// ends the call, and the second, which would have served it, is not asked.
TEST_F(TwoKeyServers, FirstServerRefusingThisProcessEndsTheCall)
{
    KeydProcess refusing(dir, arguments(first, ::getuid() + 1));
    ASSERT_TRUE(refusing.started()) << refusing.log();
    KeydProcess serving(dir, arguments(second, ::getuid()));
    ASSERT_TRUE(serving.started()) << serving.log();
    route({"unix:" + first, "unix:" + second});

    const LogCapture log;
    AutoPassword text(rsaapi_test::kPrevious);
    EXPECT_EQ(TRsaAlgorithm::encrypt(AutoPassword("password"), text, nullptr), ERR_RSA_FAILED);
    EXPECT_EQ(rsaapi_test::bytesOf(text), rsaapi_test::kPrevious);
    const std::vector<unsigned int> failures = log.codesOf(kFetchFailed);
    ASSERT_FALSE(failures.empty());
    for (const unsigned int code : failures) {
        EXPECT_EQ(code, static_cast<unsigned int>(CAsnPhyCmd::kNotAllowed));
    }
    EXPECT_EQ(serving.stop(), 0);
    EXPECT_EQ(rsaapi_test::occurrences(serving.log(), "key sent"), 0) << serving.log();
}

// A first route over TLS that fails, at a dead loopback port or in the handshake, moves on to the
// second, and its record names its line.
TEST_F(TwoKeyServers, FailingTlsFirstRouteMovesOnToTheSecond)
{
    const rsaapi_test::TlsFiles tls(dir);
    ASSERT_TRUE(tls.ok()) << tls.problem();
    KeydProcess tlsServer(dir, {"--key", keyFile, "--listen", "tls:127.0.0.1:0", "--tls-cert",
                                tls.server.cert, "--tls-key", tls.server.key, "--tls-ca", tls.ca});
    ASSERT_TRUE(tlsServer.started()) << tlsServer.log();
    KeydProcess serving(dir, arguments(second, ::getuid()));
    ASSERT_TRUE(serving.started()) << serving.log();

    struct Case {
        const char* name;
        std::uint16_t port;
        const rsaapi_test::TlsCertificate* client;
        unsigned long code;
    };
    const std::uint16_t deadPort = closedLoopbackPort();
    ASSERT_NE(deadPort, 0);
    const Case cases[] = {
        {"nobody listens", deadPort, &tls.client, CAsnPhyCmd::kCannotConnect},
        {"the server refuses our certificate", tlsServer.tlsPort(), &tls.foreignClient,
         CAsnPhyCmd::kCertificateRefusedByServer},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        route({"tls:127.0.0.1:" + std::to_string(each.port) + " ca=" + tls.ca +
                   " cert=" + each.client->cert + " key=" + each.client->key + " timeout=5",
               "unix:" + second + " timeout=5"});
        const LogCapture log;
        const rsaapi_test::ChannelKey got = rsaapi_test::askChannelForKey();
        EXPECT_EQ(got.result, 0u);
        ASSERT_TRUE(got.hasModulus);
        EXPECT_EQ(got.modulus, key.modulus);
        const auto records = log.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].code, static_cast<unsigned int>(each.code));
        const std::string start = "route of 3000.0 (routes file line 2): TLS with 127.0.0.1:";
        EXPECT_EQ(records[0].text.rfind(start, 0), 0u) << records[0].text;
    }
}

}  // namespace
