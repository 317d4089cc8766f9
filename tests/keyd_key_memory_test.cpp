// The key server's key memory: its secret buffers in locked pages left out of core dumps.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "key_file.h"
#include "request_reader.h"
#include "secret_bytes.h"
#include "support/keyd_process.h"
#include "support/proc_view.h"
#include "support/test_keys.h"

namespace {

using rsaapi_test::MemoryArea;
using rsaapi_test::ScratchDir;

constexpr uid_t kNobody = 65534;

// The area of this process that holds `address`; an empty one when none does.
MemoryArea areaOf(const void* address)
{
    for (const MemoryArea& area : rsaapi_test::memoryAreas(0)) {
        if (area.contains(address)) {
            return area;
        }
    }
    return MemoryArea();
}

// --- the parts, in this process ----------------------------------------------------------

TEST(KeydKeyMemory, SecretsTheServerKeepsAreInLockedPagesLeftOutOfCoreDumps)
{
    ScratchDir dir;
    rsakeyd::KeyFileResult loaded =
        rsakeyd::loadKeyFile(rsaapi_test::copyKey(dir, "key_2048.pem", "key.pem"));
    ASSERT_EQ(loaded.problem, rsakeyd::KeyFileProblem::none) << loaded.reason;
    const std::shared_ptr<const rsakeyd::KeyAnswer> answer = rsakeyd::KeyAnswer::make(loaded.key);
    ASSERT_TRUE(answer);
    const rsakeyd::SecretBytes buffer(10000);

    struct Case {
        const char* what;
        const char* bytes;
        std::size_t size;
    } const cases[] = {
        {"a buffer of three pages", buffer.data(), buffer.size()},
        {"the private exponent's text", loaded.key.privateExponent.data(),
         loaded.key.privateExponent.size()},
        {"the answer that carries the key", answer->frame().data(), answer->frame().size()},
    };
    for (const Case& item : cases) {
        // The first byte and the last: the whole buffer is in such pages.
        for (const char* at : {item.bytes, item.bytes + item.size - 1}) {
            const MemoryArea area = areaOf(at);
            EXPECT_TRUE(area.has("dd")) << item.what << ": dumped with the core";
            EXPECT_TRUE(area.has("lo")) << item.what << ": not locked";
        }
    }
    EXPECT_TRUE(answer->locked());
}

TEST(KeydKeyMemory, OverTheLockLimitSecretsStayOutOfCoreDumpsAndUsable)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as a user whose lock limit counts";
    }
    // Root may lock past any limit, an unprivileged user not.
    const std::string outcome = rsaapi_test::runAs(kNobody, kNobody, [] {
        const struct rlimit none {
            0, 0
        };
        if (::setrlimit(RLIMIT_MEMLOCK, &none) != 0) {
            return std::string("child failed: cannot set the limit");
        }
        rsakeyd::SecretBytes secret(100);
        std::memcpy(secret.data(), "s3cret", 6);
        const MemoryArea area = areaOf(secret.data());
        return std::string(secret.locked() ? "locked" : "unlocked") +
               (area.has("lo") ? " lo" : "") + (area.has("dd") ? " dd" : "") + " " +
               std::string(secret.view().substr(0, 6));
    });
    EXPECT_EQ(outcome, "unlocked dd s3cret");
}

}  // namespace
