// The library changes nothing of its host process's settings: a host that calls it stays
// dumpable, keeps its core and locked-memory limits, and gets no secure heap of the crypto
// library; keeping key memory from other eyes is the programs' choice, not the library's.
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <sys/prctl.h>
#include <sys/resource.h>

#include <string>

#include "rsaapi.h"
#include "support/test_keys.h"

namespace {

struct HostSettings {
    int dumpable = -1;
    struct rlimit core {};
    struct rlimit locked {};
    int secureHeap = -1;
};

HostSettings current()
{
    HostSettings settings;
    settings.dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    ::getrlimit(RLIMIT_CORE, &settings.core);
    ::getrlimit(RLIMIT_MEMLOCK, &settings.locked);
    settings.secureHeap = CRYPTO_secure_malloc_initialized();
    return settings;
}

TEST(HostSettings, CallsWithAndWithoutAKeyLeaveTheHostsSettingsAsTheyWere)
{
    const HostSettings before = current();
    ASSERT_EQ(before.dumpable, 1);

    RsaKey key = rsaapi_test::loadKey("key_2048.pem");
    AutoPassword cipherText;
    ASSERT_EQ(TRsaAlgorithm::encrypt(AutoPassword("s3cret"), cipherText, &key), 0);
    AutoPassword password;
    ASSERT_EQ(TRsaAlgorithm::decrypt(cipherText, password, &key), 0);
    // No routes in the tests: the default key cannot be had, and the call fails.
    AutoPassword none;
    EXPECT_NE(TRsaAlgorithm::decrypt(cipherText, none, nullptr), 0);

    const HostSettings after = current();
    EXPECT_EQ(after.dumpable, before.dumpable);
    EXPECT_EQ(after.core.rlim_cur, before.core.rlim_cur);
    EXPECT_EQ(after.core.rlim_max, before.core.rlim_max);
    EXPECT_EQ(after.locked.rlim_cur, before.locked.rlim_cur);
    EXPECT_EQ(after.locked.rlim_max, before.locked.rlim_max);
    EXPECT_EQ(after.secureHeap, before.secureHeap);
}

}  // namespace
