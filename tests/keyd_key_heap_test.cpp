// The key server's secure heap when it has no room: a reload's key file and TLS key file are
// then refused as "the secure heap is exhausted" (code 14), not as files without a key, and the
// same files load once the heap has room again; a file without a key is still named as such
// when the heap has room. The heap is this process's own, small, and filled by the test.
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "key_file.h"
#include "key_memory.h"
#include "keyd_limits.h"
#include "options.h"
#include "start_checks.h"
#include "support/keyd_process.h"
#include "support/tls_files.h"

namespace {

using rsakeyd::KeyFileProblem;

// The crypto library's secure heap, at its least size, and the blocks the test holds in it.
class KeydKeyHeap : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(rsakeyd::startKeyHeap(rsakeyd::kMinKeyHeapBytes), rsakeyd::KeyHeap::none);
        ASSERT_TRUE(tls.ok()) << tls.problem();
        options.keyFile = rsaapi_test::copyKey(dir, "key_2048.pem", "key.pem");
        options.tlsCertFile = tls.server.cert;
        options.tlsKeyFile = tls.server.key;
        options.tlsCaFile = tls.ca;
    }
    void TearDown() override { giveBack(); }

    // Takes handshake-sized blocks until the heap has none left, as stalled handshakes do.
    void exhaust()
    {
        for (;;) {
            void* block = CRYPTO_secure_malloc(rsakeyd::kKeyHeapBytesPerHandshake, nullptr, 0);
            if (block == nullptr) {
                return;
            }
            held.push_back(block);
        }
    }
    void giveBack()
    {
        for (void* block : held) {
            CRYPTO_secure_free(block, nullptr, 0);
        }
        held.clear();
    }

    rsaapi_test::ScratchDir dir;
    const rsaapi_test::TlsFiles tls{dir};
    rsakeyd::KeydOptions options;
    std::vector<void*> held;
};

TEST_F(KeydKeyHeap, AReloadIntoAnExhaustedHeapNamesTheHeapAndTheSameFilesLoadAfterIt)
{
    exhaust();
    ASSERT_FALSE(held.empty());
    EXPECT_TRUE(rsakeyd::keyHeapExhausted(0));
    EXPECT_STREQ(rsakeyd::problemMeaning(KeyFileProblem::heapExhausted),
                 "the secure heap is exhausted");

    const rsakeyd::CheckedKey key = rsakeyd::checkKeyFile(options.keyFile);
    EXPECT_FALSE(key.answer);
    EXPECT_EQ(key.code, static_cast<unsigned>(KeyFileProblem::heapExhausted)) << key.reason;
    EXPECT_NE(key.reason.find("the secure heap is exhausted"), std::string::npos) << key.reason;
    EXPECT_EQ(key.reason.find("holds no PEM private key"), std::string::npos) << key.reason;

    const rsakeyd::TlsContextResult made = rsakeyd::checkTlsFiles(options);
    EXPECT_FALSE(made.context);
    EXPECT_EQ(made.code, static_cast<unsigned>(KeyFileProblem::heapExhausted)) << made.reason;
    EXPECT_STREQ(rsakeyd::codeMeaning(made.code), "the secure heap is exhausted");

    giveBack();
    EXPECT_FALSE(rsakeyd::keyHeapExhausted(0));
    EXPECT_FALSE(rsakeyd::keyHeapExhausted(6392)) << "room for an 8192-bit key's numbers";
    const rsakeyd::CheckedKey again = rsakeyd::checkKeyFile(options.keyFile);
    EXPECT_TRUE(again.answer) << again.reason;
    EXPECT_TRUE(rsakeyd::checkTlsFiles(options).context);
}

TEST_F(KeydKeyHeap, AFileWithoutAKeyIsNamedSoWhileTheHeapHasRoom)
{
    const rsaapi_test::NotKeyFiles notKeys = rsaapi_test::makeNotKeyFiles(dir);
    ASSERT_FALSE(notKeys.text.empty());
    const rsakeyd::CheckedKey key = rsakeyd::checkKeyFile(notKeys.text);
    EXPECT_EQ(key.code, static_cast<unsigned>(KeyFileProblem::notPrivateKey)) << key.reason;
    EXPECT_NE(key.reason.find("holds no PEM private key"), std::string::npos) << key.reason;
}

}  // namespace
