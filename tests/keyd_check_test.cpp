// rsakeyd --check as a process: each problem a start refuses gives status 1 and the very line
// that start prints, every independent problem its own line; a good set gives status 0 and no
// output; and a check binds, locks and serves nothing.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/keyd_client.h"
#include "support/keyd_process.h"
#include "support/loopback_port.h"
#include "support/manager_sockets.h"
#include "support/test_keys.h"
#include "support/tls_files.h"

namespace {

using rsaapi_test::exists;
using rsaapi_test::KeydLaunch;
using rsaapi_test::ProgramRun;
using rsaapi_test::ScratchDir;

std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string>& more)
{
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// The descriptor limit (soft and hard) under which the connection limits cannot be served:
// util-linux's prlimit sets it for the program it runs.
KeydLaunch underDescriptorLimit(int limit)
{
    KeydLaunch launch;
    launch.launcher = {PRLIMIT_PROGRAM,
                       "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit)};
    return launch;
}

class KeydCheck : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tls.ok()) << tls.problem(); }

    std::vector<std::string> unixOptions(const std::string& key) const
    {
        return {"--key", key, "--listen", "unix:" + socket, "--allow-uid", "0"};
    }
    std::vector<std::string> tlsOptions(const std::string& cert, const std::string& key,
                                        const std::string& ca) const
    {
        return {"--listen", "tls:127.0.0.1:0", "--tls-cert", cert, "--tls-key", key, "--tls-ca",
                ca};
    }
    std::vector<std::string> goodTls() const
    {
        return tlsOptions(tls.server.cert, tls.server.key, tls.ca);
    }

    // A key file with `mode` made from the fixture `source`.
    std::string fixture(const char* name, const char* source, unsigned mode) const
    {
        const std::string path = dir.file(name);
        rsaapi_test::writeFile(path, rsaapi_test::readFile(rsaapi_test::dataPath(source)), mode);
        return path;
    }
    // A file the openssl tool writes with `arguments`, mode 0600.
    std::string generated(const char* name, const std::string& arguments) const
    {
        const std::string path = dir.file(name);
        EXPECT_TRUE(rsaapi_test::shell(rsaapi_test::opensslTool() + " " + arguments + " -out '" +
                                       path + "' 2>/dev/null"));
        ::chmod(path.c_str(), 0600);
        return path;
    }

    ProgramRun check(const std::vector<std::string>& arguments,
                     const KeydLaunch& launch = KeydLaunch()) const
    {
        return rsaapi_test::runKeyd(dir, joined({"--check"}, arguments),
                                    rsaapi_test::kServerStartBound, launch);
    }
    ProgramRun start(const std::vector<std::string>& arguments,
                     const KeydLaunch& launch = KeydLaunch()) const
    {
        return rsaapi_test::runKeyd(dir, arguments, rsaapi_test::kServerStartBound, launch);
    }

    // A start refused with one line; that line.
    static std::string refusalOf(const ProgramRun& run)
    {
        EXPECT_TRUE(run.exited) << "still running at the bound";
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(rsaapi_test::occurrences(run.err, "\n"), 1) << "one line: " << run.err;
        EXPECT_EQ(run.err.rfind("rsakeyd: ", 0), 0u) << run.err;
        return run.err;
    }

    void expectNothingBound() const
    {
        EXPECT_FALSE(exists(socket)) << "a check made the socket file";
        EXPECT_FALSE(exists(socket + ".lock")) << "a check made the lock file";
    }

    ScratchDir dir;
    const rsaapi_test::TlsFiles tls{dir};
    const std::string socket = dir.file("keyd.sock");
    const std::string key = rsaapi_test::copyKey(dir, "key_2048.pem", "key.pem");
};

TEST_F(KeydCheck, EachProblemAStartRefusesGivesStatus1AndTheStartsLine)
{
    const rsaapi_test::NotKeyFiles odd = rsaapi_test::makeNotKeyFiles(dir);
    ASSERT_FALSE(odd.fifo.empty() || odd.folder.empty());
    const std::string& text = odd.text;
    const std::string keyPath = rsaapi_test::dataPath("key_2048.pem");
    const std::string openTlsKey = dir.file("open.key");
    rsaapi_test::writeFile(openTlsKey, rsaapi_test::readFile(tls.server.key), 0640);
    const std::string encryptedTlsKey =
        generated("encrypted.key", "pkey -in '" + tls.server.key + "' -aes256 -passout pass:x");

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* words;  // in the line
        KeydLaunch launch = KeydLaunch();
    };
    const Case cases[] = {
        {"key file others may read", unixOptions(fixture("open.pem", "key_2048.pem", 0644)),
         "are too open"},
        {"key file its group may write", unixOptions(fixture("group.pem", "key_2048.pem", 0620)),
         "are too open"},
        {"key file that is a FIFO", unixOptions(odd.fifo), "is not a regular file"},
        {"key file that is a folder", unixOptions(odd.folder), "is not a regular file"},
        {"key file that is a device", unixOptions("/dev/zero"), "is not a regular file"},
        {"key file that is missing", unixOptions(dir.file("missing.pem")),
         "cannot open the key file"},
        {"encrypted key",
         unixOptions(
             generated("encrypted.pem", "pkey -in '" + keyPath + "' -aes256 -passout pass:x")),
         "is encrypted"},
        {"key that is not RSA",
         unixOptions(generated("ec.pem", "genpkey -algorithm EC -pkeyopt "
                                         "ec_paramgen_curve:P-256")),
         "not an RSA key"},
        {"key that is too small", unixOptions(fixture("small.pem", "key_512.pem", 0600)),
         "512 bits"},
        {"public key only",
         unixOptions(generated("public.pem", "pkey -in '" + keyPath + "' -pubout")),
         "no PEM private key"},
        {"no key at all", unixOptions(text), "no PEM private key"},
        {"TLS key its group may read",
         joined(unixOptions(key), tlsOptions(tls.server.cert, openTlsKey, tls.ca)),
         "permissions 0640 for the TLS key file"},
        {"encrypted TLS key",
         joined(unixOptions(key), tlsOptions(tls.server.cert, encryptedTlsKey, tls.ca)),
         "TLS key file"},
        {"TLS key of another certificate",
         joined(unixOptions(key), tlsOptions(tls.server.cert, tls.client.key, tls.ca)),
         "does not match the certificate"},
        {"TLS certificate missing",
         joined(unixOptions(key), tlsOptions(dir.file("missing.crt"), tls.server.key, tls.ca)),
         "cannot use the TLS certificate file"},
        {"TLS certificate that is none",
         joined(unixOptions(key), tlsOptions(text, tls.server.key, tls.ca)),
         "cannot use the TLS certificate file"},
        {"TLS authority missing",
         joined(unixOptions(key),
                tlsOptions(tls.server.cert, tls.server.key, dir.file("missing-ca.pem"))),
         "cannot use the TLS authority file"},
        {"TLS authority that is none",
         joined(unixOptions(key), tlsOptions(tls.server.cert, tls.server.key, text)),
         "TLS authority file"},
        {"connection limits over the descriptor limit", unixOptions(key),
         "descriptors, but the limit is 64", underDescriptorLimit(64)},
        {"connections of TLS over the descriptor limit",
         joined({"--key", key, "--max-connections", "200"}, goodTls()),
         "descriptors, but the limit is 400", underDescriptorLimit(400)},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string line = refusalOf(start(each.arguments, each.launch));
        EXPECT_NE(line.find(each.words), std::string::npos) << line;
        const ProgramRun checked = check(each.arguments, each.launch);
        ASSERT_TRUE(checked.exited);
        EXPECT_EQ(checked.status, 1) << checked.err;
        EXPECT_EQ(checked.err, line) << "not the start's line";
        EXPECT_EQ(checked.out, "");
        expectNothingBound();
    }
}

// Where a start stops at its first problem, a check goes on: the key file, the descriptor limit
// and the TLS files are each checked, and each problem is the line a start with only that
// problem prints, in the start's order.
TEST_F(KeydCheck, EveryIndependentProblemIsALineOfItsOwn)
{
    const std::string open = fixture("open.pem", "key_2048.pem", 0644);
    const std::vector<std::string> badTls = tlsOptions(tls.server.cert, tls.client.key, tls.ca);
    const KeydLaunch limited = underDescriptorLimit(64);
    const std::string keyLine = refusalOf(start(joined(unixOptions(open), badTls), limited));
    const std::string limitLine = refusalOf(start(joined(unixOptions(key), badTls), limited));
    const std::string tlsLine = refusalOf(start(joined(unixOptions(key), badTls)));
    EXPECT_NE(keyLine, limitLine);
    EXPECT_NE(limitLine, tlsLine);

    const ProgramRun all = check(joined(unixOptions(open), badTls), limited);
    ASSERT_TRUE(all.exited);
    EXPECT_EQ(all.status, 1);
    EXPECT_EQ(all.err, keyLine + limitLine + tlsLine);
    const ProgramRun two = check(joined(unixOptions(open), badTls));
    EXPECT_EQ(two.status, 1);
    EXPECT_EQ(two.err, keyLine + tlsLine);
    expectNothingBound();
}

// What a start would serve is checked without a byte of output: also without --listen (the
// sockets of a service manager stand for it, as in the unit's ExecReload=), with a port that
// someone else holds and a socket handed over that a start would refuse, since a check binds and
// takes no socket.
TEST_F(KeydCheck, AGoodSetGivesStatus0AndNoOutputAndBindsNothing)
{
    std::uint16_t port = 0;
    const rsaapi_test::Descriptor taken(rsaapi_test::loopbackTcpSocket(port));
    ASSERT_GE(taken.get(), 0);
    const rsaapi_test::Descriptor datagram(
        rsaapi_test::unixSocket(dir.file("datagram.sock"), SOCK_DGRAM));
    ASSERT_GE(datagram.get(), 0);
    KeydLaunch handedOddSocket;
    handedOddSocket.handedSockets = {datagram.get()};
    handedOddSocket.fdNames = "odd";
    const std::vector<std::string> tlsFiles = {"--tls-cert",   tls.server.cert, "--tls-key",
                                               tls.server.key, "--tls-ca",      tls.ca};

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        KeydLaunch launch = KeydLaunch();
    };
    const Case cases[] = {
        {"the key alone", {"--key", key}},
        {"allow lists for the manager's socket", {"--key", key, "--allow-gid", "0"}},
        {"TLS files for the manager's socket",
         joined({"--key", key, "--allow-uid", "0", "--allow-subject", "CN=app1"}, tlsFiles)},
        {"a Unix socket and its options",
         joined(unixOptions(key), {"--socket-mode", "0600", "--max-connections", "64"})},
        {"a TLS port someone else listens on",
         joined(joined(unixOptions(key), {"--listen", "tls:127.0.0.1:" + std::to_string(port)}),
                tlsFiles)},
        {"a socket handed over that a start refuses",
         {"--key", key, "--allow-uid", "0"},
         handedOddSocket},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const ProgramRun run = check(each.arguments, each.launch);
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, "");
        expectNothingBound();
    }
}

// A warning of a start (a key under 2048 bits) is written as the start writes it, and is no
// problem.
TEST_F(KeydCheck, AStartsWarningIsWrittenButIsNoProblem)
{
    const std::string medium = rsaapi_test::copyKey(dir, "key_1024_a.pem", "medium.pem");
    const ProgramRun run = check(unixOptions(medium));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(rsaapi_test::occurrences(run.err, "the RSA key in '" + medium +
                                                    "' has only 1024 bits: 2048 or more are "
                                                    "recommended"),
              1)
        << run.err;
    EXPECT_EQ(run.err.find("rsakeyd: "), std::string::npos) << run.err;
    expectNothingBound();
}

// The check before a reload runs beside the server it is for: the live server on the socket is
// no problem, and it keeps its socket and serves on.
TEST_F(KeydCheck, ChecksBesideTheLiveServerAndLeavesItServing)
{
    rsaapi_test::KeydProcess server(dir, unixOptions(key));
    ASSERT_TRUE(server.started()) << server.log();
    struct stat before {};
    ASSERT_EQ(::lstat(socket.c_str(), &before), 0);

    const ProgramRun run = check(unixOptions(key));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    struct stat after {};
    ASSERT_EQ(::lstat(socket.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the check replaced the server's socket";
    EXPECT_TRUE(rsaapi_test::fetchKey(socket).hasKey);
}

// Without --key a check checks all but the key (the unit's reload: the key's copy stays as the
// start read it); a start without one is misused.
TEST_F(KeydCheck, WithoutAKeyItChecksAllButTheKey)
{
    const ProgramRun keyless = start({"--listen", "unix:" + socket});
    EXPECT_EQ(keyless.status, 2) << keyless.err;
    EXPECT_NE(keyless.err.find("--key is required"), std::string::npos) << keyless.err;

    const std::vector<std::string> allowed = {"--allow-gid", "0", "--allow-subject", "CN=app1"};
    const std::vector<std::string> goodFiles = {"--tls-cert",   tls.server.cert, "--tls-key",
                                                tls.server.key, "--tls-ca",      tls.ca};
    const std::vector<std::string> mismatched = {"--tls-cert",   tls.server.cert, "--tls-key",
                                                 tls.client.key, "--tls-ca",      tls.ca};
    const ProgramRun good = check(joined(allowed, goodFiles));
    ASSERT_TRUE(good.exited);
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.err, "");

    const std::string tlsLine = refusalOf(
        start(joined(unixOptions(key), joined({"--listen", "tls:127.0.0.1:0"}, mismatched))));
    const ProgramRun bad = check(joined(allowed, mismatched));
    ASSERT_TRUE(bad.exited);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, tlsLine);
    expectNothingBound();
}

// A misused command line is status 2 with the start's line, checked or not.
TEST_F(KeydCheck, MisuseIsStatus2AsForAStart)
{
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--key", key, "--request-timeout", "0"},
          std::vector<std::string>{"--key", key, "--listen", "unix:relative.sock"},
          std::vector<std::string>{"--key", key, "--max-connections", "0"}}) {
        const ProgramRun started = start(arguments);
        const ProgramRun checked = check(arguments);
        EXPECT_EQ(started.status, 2) << started.err;
        EXPECT_EQ(checked.status, 2) << checked.err;
        EXPECT_EQ(checked.err, started.err);
    }
    expectNothingBound();
}

}  // namespace
