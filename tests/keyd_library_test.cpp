// The library in this process gets its default key from rsakeyd in another, through the command
// channel and a routes file: what works with the server there, without it, and for a peer the
// server does not allow.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "asn_phy_cmd.h"
#include "keys/key_manager.h"
#include "rsaapi.h"
#include "support/keyd_client.h"
#include "support/keyd_process.h"
#include "support/log_capture.h"
#include "support/test_keys.h"

namespace {

using rsaapi_test::bytesOf;
using rsaapi_test::KeydProcess;
using rsaapi_test::LogCapture;
using rsaapi_test::ScratchDir;

// Runs a real rsakeyd on a Unix socket in a scratch folder and makes library calls with a null
// key, so that the library has to fetch its default key by way of the routes file. The results are
// checked against the same key loaded from the test data, against the fetch errors logged in this
// process and against the server's own log. A fetched key stays in the process, so the tests that
// count requests or expect a failed fetch need a process that holds no key yet.
constexpr const char* kFetchFailed = "FRAME_CMD_GET_RSAKEY error.";

class LibraryWithKeyServer : public ::testing::Test {
protected:
    // RSAAPI_ROUTES has to be set before the first call without a key. The route must name the
    // same socket as arguments(), or the calls reach no server.
    void SetUp() override
    {
        // Others may pass through the folder and read the routes, for the test that asks as
        // another user; the key file stays the server's alone.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        rsaapi_test::writeFile(
            routes, "# the key server of this test\n3000.0 unix:" + socket + " timeout=5\n", 0644);
        ASSERT_EQ(::setenv("RSAAPI_ROUTES", routes.c_str(), 1), 0);
    }

    std::vector<std::string> arguments() const
    {
        // Uid 0 is the one peer listed, which is why the last test is refused when it asks as uid
        // 65534.
        return {"--key", keyFile, "--listen", "unix:" + socket, "--allow-uid", "0"};
    }

    // dir comes first because the members below take their paths from it while they are
    // initialized; keyFile also copies the key into the folder then, before a server starts.
    ScratchDir dir;
    const std::string socket = dir.file("keyd.sock");
    const std::string routes = dir.file("routes");
    const std::string keyFile = rsaapi_test::copyKey(dir, "key_2048.pem", "key.pem");
    const RsaKey key = rsaapi_test::loadKey("key_2048.pem");
    // 300 bytes are more than the 256 bytes of a 2048-bit modulus, so the password cannot fit in
    // one RSA block.
    const std::string password = rsaapi_test::patternBytes(300);
};

TEST_F(LibraryWithKeyServer, RoundTripWithoutAKeyUsesTheServersKey)
{
    KeydProcess server(dir, arguments());
    ASSERT_TRUE(server.started()) << server.log();

    AutoPassword text;
    ASSERT_EQ(TRsaAlgorithm::encrypt(AutoPassword(password), text, nullptr), 0);
    AutoPassword back;
    ASSERT_EQ(TRsaAlgorithm::decrypt(text, back, nullptr), 0);
    EXPECT_EQ(bytesOf(back), password);
    // It is the key in the server's file: that key alone decrypts the text.
    AutoPassword withFileKey;
    ASSERT_EQ(TRsaAlgorithm::decrypt(text, withFileKey, &key), 0);
    EXPECT_EQ(bytesOf(withFileKey), password);

    // Stopping first makes the log complete before it is counted. Two calls passed a null key, so
    // a single "key sent" shows that the second used the key already held.
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(rsaapi_test::occurrences(server.log(), "key sent"), 1) << "one request, then kept";
}

TEST_F(LibraryWithKeyServer, DecryptsWithoutAKeyWhatTheOpensslToolEncryptedWithThePemKey)
{
    KeydProcess server(dir, arguments());
    ASSERT_TRUE(server.started()) << server.log();
    const std::string secret = "a password the tool encrypted";
    const std::string plain = dir.file("plain");
    const std::string cipher = dir.file("cipher");
    rsaapi_test::writeFile(plain, secret);
    ASSERT_TRUE(rsaapi_test::shell(
        std::string("'") + OPENSSL_EXECUTABLE + "' pkeyutl -encrypt -inkey '" + keyFile +
        "' -pkeyopt rsa_padding_mode:pkcs1 -in '" + plain + "' -out '" + cipher + "'"));
    const std::string raw = rsaapi_test::readFile(cipher);
    ASSERT_EQ(raw.size(), 256u);

    // The ciphertext has to decrypt both as raw bytes and as hexadecimal text, with the form
    // recognized from the input alone.
    for (const std::string& input : {raw, rsaapi_test::toHexText(raw)}) {
        AutoPassword decrypted;
        ASSERT_EQ(TRsaAlgorithm::decrypt(AutoPassword(input), decrypted, nullptr), 0);
        EXPECT_EQ(bytesOf(decrypted), secret);
    }
}

TEST_F(LibraryWithKeyServer, WithTheServerStoppedCallsFailWithTheRecordAndWorkOnceItIsBack)
{
    {
        KeydProcess server(dir, arguments());
        ASSERT_TRUE(server.started()) << server.log();
        // From here the route points at a socket where nobody listens. The inner scope also ends
        // this server object before another one takes the same path.
        ASSERT_EQ(server.stop(), 0);
    }
    {
        const LogCapture log;
        // The output starts with a known value, to show that a failed call leaves it untouched.
        AutoPassword text(rsaapi_test::kPrevious);
        EXPECT_EQ(TRsaAlgorithm::encrypt(AutoPassword(password), text, nullptr), ERR_RSA_FAILED);
        EXPECT_EQ(bytesOf(text), rsaapi_test::kPrevious);
        // The first call asks twice (the manager's making, then the call itself).
        EXPECT_EQ(
            log.codesOf(kFetchFailed),
            (std::vector<unsigned int>(2, static_cast<unsigned int>(CAsnPhyCmd::kCannotConnect))));
    }

    // A failed fetch must not stick: the same process asks again on its next call and gets the
    // key, with no restart and no new routes.
    KeydProcess server(dir, arguments());
    ASSERT_TRUE(server.started()) << server.log();
    const LogCapture log;
    AutoPassword text;
    ASSERT_EQ(TRsaAlgorithm::encrypt(AutoPassword(password), text, nullptr), 0);
    AutoPassword back;
    ASSERT_EQ(TRsaAlgorithm::decrypt(text, back, &key), 0);
    EXPECT_EQ(bytesOf(back), password);
    EXPECT_TRUE(log.codesOf(kFetchFailed).empty());
}

TEST_F(LibraryWithKeyServer, KeyOnceHeldIsKeptWhenTheServerReloadsOrStops)
{
    KeydProcess server(dir, arguments());
    ASSERT_TRUE(server.started()) << server.log();
    AutoPassword first;
    ASSERT_EQ(TRsaAlgorithm::encrypt(AutoPassword(password), first, nullptr), 0);

    rsaapi_test::writeFile(keyFile, rsaapi_test::readFile(rsaapi_test::dataPath("key_1024_b.pem")));
    // The signal is handled in the other process at its own pace, so the test waits for the log
    // record before it fetches; otherwise it could still be given the old key.
    server.signal(SIGHUP);
    ASSERT_TRUE(server.awaitLog("reloaded the key file", rsaapi_test::kServedBound))
        << server.log();
    // This fetch goes straight to the socket and past the key the library holds, so it shows what
    // the server hands out now.
    const rsaapi_test::KeyFetch fetched = rsaapi_test::fetchKey(socket);
    ASSERT_TRUE(fetched.hasKey) << fetched.problem;
    ASSERT_EQ(fetched.key.modulus, rsaapi_test::loadKey("key_1024_b.pem").modulus)
        << "the server now hands out the new key";

    // This process goes on with the key it holds, with the server reloaded and then gone.
    for (const bool stopped : {false, true}) {
        if (stopped) {
            ASSERT_EQ(server.stop(), 0);
        }
        AutoPassword text;
        ASSERT_EQ(TRsaAlgorithm::encrypt(AutoPassword(password), text, nullptr), 0) << stopped;
        AutoPassword back;
        ASSERT_EQ(TRsaAlgorithm::decrypt(text, back, &key), 0) << "still the first key";
        EXPECT_EQ(bytesOf(back), password);
    }
}

TEST_F(LibraryWithKeyServer, ProcessOfAUserTheServerDoesNotAllowIsRefused)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as another user";
    }
    KeydProcess server(dir, arguments());
    ASSERT_TRUE(server.started()) << server.log();

    // Everything to be checked is packed into the one string that comes back from runAs: the
    // result, the key manager's state and the logged codes.
    const std::string outcome = rsaapi_test::runAs(65534, 0, [this] {
        const LogCapture log;
        AutoPassword text;
        const int result = TRsaAlgorithm::encrypt(AutoPassword(password), text, nullptr);
        std::string codes;
        for (const unsigned int code : log.codesOf(kFetchFailed)) {
            codes += " " + std::to_string(code);
        }
        return std::to_string(result) +
               " loaded=" + (TRsaKeyManager::instance()->loaded.load() ? "yes" : "no") +
               " modulus=" + std::to_string(TRsaKeyManager::instance()->modulus.size()) +
               " codes:" + codes;
    });
    const std::string refused = std::to_string(CAsnPhyCmd::kNotAllowed);
    // Two codes are expected because the first call without a key asks twice, and each attempt is
    // refused; hence also the counts of 2 in the server's log below.
    EXPECT_EQ(outcome, std::to_string(ERR_RSA_FAILED) + " loaded=no modulus=0 codes: " + refused +
                           " " + refused);
    // The server writes a record after the answer went out: waited for, and counted once it
    // stopped.
    EXPECT_TRUE(server.awaitLog("exchange: peer uid 65534", rsaapi_test::kServedBound, 2));
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(rsaapi_test::occurrences(server.log(), "exchange: peer uid 65534"), 2);
    EXPECT_EQ(rsaapi_test::occurrences(server.log(), "refused: peer not allowed"), 2);
    EXPECT_EQ(rsaapi_test::occurrences(server.log(), "key sent"), 0);
}

}  // namespace
