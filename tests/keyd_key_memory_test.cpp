// The key server's key memory: its secret buffers in locked pages left out of core dumps, the
// crypto library's secure heap for its key objects, and a real server, run as an unprivileged
// user, that no other process of that user may read or dump, seen from /proc.
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "key_file.h"
#include "key_memory.h"
#include "keyd_limits.h"
#include "locked_pages.h"
#include "request_reader.h"
#include "secret_bytes.h"
#include "support/keyd_client.h"
#include "support/keyd_process.h"
#include "support/proc_view.h"
#include "support/test_keys.h"

namespace {

using rsaapi_test::KeydProcess;
using rsaapi_test::KeydUser;
using rsaapi_test::MemoryArea;
using rsaapi_test::memoryAreaOf;
using rsaapi_test::ScratchDir;

constexpr uid_t kNobody = 65534;

std::size_t fileBytes(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? static_cast<std::size_t>(status.st_size) : 0;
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
            const MemoryArea area = memoryAreaOf(at);
            EXPECT_TRUE(area.has("dd")) << item.what << ": dumped with the core";
            EXPECT_TRUE(area.has("lo")) << item.what << ": not locked";
        }
    }
    EXPECT_TRUE(answer->locked());
}

// Pages are wiped before they are given back: a second mapping of the same shared memory, which
// outlives the release, sees zeros where the secret was, in every page of the release.
TEST(KeydKeyMemory, ReleasedPagesAreWipedBeforeTheyAreUnmapped)
{
    const long page = ::sysconf(_SC_PAGESIZE);
    ASSERT_GT(page, 0);
    const auto length = static_cast<std::size_t>(page) * 3;
    const std::size_t size = length - 100;  // three pages, the last one partly used
    const int fd = ::memfd_create("released-pages", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
    void* const released = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    void* const view = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(released, MAP_FAILED);
    ASSERT_NE(view, MAP_FAILED);
    std::memset(released, 's', length);

    tools_common::unmapLockedPages(static_cast<char*>(released), size);
    const char* const seen = static_cast<const char*>(view);
    EXPECT_EQ(std::count(seen, seen + length, '\0'), static_cast<std::ptrdiff_t>(length))
        << "bytes of the secret left in the pages given back";
    ::munmap(view, length);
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
        const MemoryArea area = memoryAreaOf(secret.data());
        return std::string(secret.locked() ? "locked" : "unlocked") +
               (area.has("lo") ? " lo" : "") + (area.has("dd") ? " dd" : "") + " " +
               std::string(secret.view().substr(0, 6));
    });
    EXPECT_EQ(outcome, "unlocked dd s3cret");
}

TEST(KeydKeyMemory, PrivateNumbersOfTheKeysReadLiveInTheSecureHeapWithRoomForAReload)
{
    ScratchDir dir;
    const std::string keyPath = rsaapi_test::copyKey(dir, "key_2048.pem", "key.pem");
    ASSERT_FALSE(CRYPTO_secure_malloc_initialized());
    // Root may lock past any limit, so the heap is locked here.
    ASSERT_EQ(rsakeyd::startKeyHeap(rsakeyd::keyHeapBytes(fileBytes(keyPath), 0, 0)),
              rsakeyd::KeyHeap::locked);
    const std::size_t before = CRYPTO_secure_used();

    rsakeyd::PrivateKeyFile first = rsakeyd::readPrivateKeyFile(keyPath, "key file");
    ASSERT_TRUE(first.key) << first.reason;
    const std::size_t withOne = CRYPTO_secure_used();
    // d, p, q and the CRT values of a 2048-bit key: 896 bytes at least.
    EXPECT_GE(withOne, before + 896);

    // A reload reads the new key while the old one lives.
    rsakeyd::PrivateKeyFile second = rsakeyd::readPrivateKeyFile(keyPath, "key file");
    ASSERT_TRUE(second.key) << second.reason;
    EXPECT_GE(CRYPTO_secure_used(), withOne + 896);
    first.key.reset();
    second.key.reset();
    EXPECT_EQ(CRYPTO_secure_used(), before) << "a key object's numbers stayed in the heap";

    // The whole load, with its check, beside the key it replaces.
    const rsakeyd::PrivateKeyFile old = rsakeyd::readPrivateKeyFile(keyPath, "key file");
    ASSERT_TRUE(old.key) << old.reason;
    const rsakeyd::KeyFileResult loaded = rsakeyd::loadKeyFile(keyPath);
    EXPECT_EQ(loaded.problem, rsakeyd::KeyFileProblem::none) << loaded.reason;
}

TEST(KeydKeyMemory, HeapIsAPowerOfTwoThatGrowsWithTheKeyFilesAndTheHandshakes)
{
    struct Case {
        std::size_t keyFile;
        std::size_t tlsKeyFile;
        int connections;
    } const cases[] = {{0, 0, 0},         {1708, 0, 0},       {13000, 0, 0},
                       {3272, 1708, 512}, {1708, 241, 16384}, {1u << 30, 1u << 30, 0}};
    for (const Case& item : cases) {
        const std::size_t bytes =
            rsakeyd::keyHeapBytes(item.keyFile, item.tlsKeyFile, item.connections);
        const std::size_t files = std::min(item.keyFile, rsakeyd::kMaxKeyFileBytes) +
                                  std::min(item.tlsKeyFile, rsakeyd::kMaxKeyFileBytes);
        EXPECT_EQ(bytes & (bytes - 1), 0u) << bytes << " is not a power of two";
        EXPECT_GE(bytes, rsakeyd::kMinKeyHeapBytes);
        // Both keys twice, for a reload, and every handshake.
        EXPECT_GE(bytes, 2 * files + static_cast<std::size_t>(item.connections) * 64)
            << item.keyFile << " + " << item.tlsKeyFile;
        // Less than twice what is wanted, unless the least size is.
        EXPECT_TRUE(bytes == rsakeyd::kMinKeyHeapBytes ||
                    bytes / 2 < 2 * rsakeyd::kKeyHeapBytesPerFileByte * files +
                                    rsakeyd::kKeyHeapBytesPerHandshake *
                                        static_cast<std::size_t>(item.connections))
            << bytes;
    }
}

// --- a real server, run as an unprivileged user ---------------------------------------------

class KeydKeyMemoryServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to start the server as another user";
        }
        // The user enters the scratch folder and owns a folder in it, with its key file.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
        ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
        rsaapi_test::writeFile(keyFile,
                               rsaapi_test::readFile(rsaapi_test::dataPath("key_2048.pem")));
        ASSERT_EQ(::chown(keyFile.c_str(), kNobody, kNobody), 0);
    }

    std::vector<std::string> arguments() const
    {
        return {"--key", keyFile, "--listen", "unix:" + socket, "--allow-uid", "0"};
    }

    // The server's memory that is left out of core dumps (the kernel's own areas, such as
    // [vvar], aside; a sanitizer's shadow memory is among them); the secure heap is the area of
    // the heap's size, between guard pages.
    std::vector<MemoryArea> undumpedAreas(pid_t pid) const
    {
        std::vector<MemoryArea> undumped;
        for (const MemoryArea& area : rsaapi_test::memoryAreas(pid)) {
            if (area.has("dd") && area.name.empty() && area.permissions == "rw-p") {
                undumped.push_back(area);
            }
        }
        return undumped;
    }
    std::size_t heapBytes() const { return rsakeyd::keyHeapBytes(fileBytes(keyFile), 0, 0); }

    // Not dumpable: its /proc files belong to root though it runs as the user, and no core.
    void expectNotDumpable(pid_t pid) const
    {
        EXPECT_EQ(rsaapi_test::statusField(pid, "Uid"), "65534 65534 65534 65534");
        EXPECT_EQ(rsaapi_test::procFileOwner(pid), 0) << "dumpable: other processes of the user "
                                                         "may read or trace it";
        EXPECT_EQ(rsaapi_test::limitValues(pid, "Max core file size"), "0 0");
    }

    ScratchDir dir;
    const std::string home = dir.file("home");
    const std::string keyFile = home + "/key.pem";
    const std::string socket = home + "/keyd.sock";
};

TEST_F(KeydKeyMemoryServer, LocksTheKeysMemoryAndCannotBeReadOrDumped)
{
    // As much as the test may give (raising a hard limit needs CAP_SYS_RESOURCE): 8 MiB, say.
    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 2 * heapBytes()) {
        GTEST_SKIP() << "the lock limit of " << limit.rlim_max << " bytes is below the heap's";
    }
    KeydUser user;
    user.lockedBytes = limit.rlim_max;
    KeydProcess server(dir, arguments(), user);
    ASSERT_TRUE(server.started()) << server.log();
    expectNotDumpable(server.pid());

    const std::string locked = rsaapi_test::statusField(server.pid(), "VmLck");
    EXPECT_NE(locked, "0 kB") << "no locked memory";
    EXPECT_FALSE(locked.empty());
    std::size_t heapAreas = 0;
    std::size_t otherAreas = 0;
    for (const MemoryArea& area : undumpedAreas(server.pid())) {
        if (area.has("lo")) {
            ++(area.bytes() == heapBytes() ? heapAreas : otherAreas);
        }
    }
    EXPECT_EQ(heapAreas, 1u) << "the secure heap of " << heapBytes() << " bytes, locked";
    EXPECT_GE(otherAreas, 1u) << "the answer's pages, locked";
    EXPECT_EQ(server.log().find("cannot lock"), std::string::npos) << server.log();

    const rsaapi_test::KeyFetch fetch = rsaapi_test::fetchKey(socket);
    EXPECT_TRUE(fetch.hasKey) << fetch.problem;
}

TEST_F(KeydKeyMemoryServer, WithoutLockableMemoryStartsWithAWarningNamingTheLimit)
{
    KeydUser user;
    user.lockedBytes = 0;
    KeydProcess server(dir, arguments(), user);
    ASSERT_TRUE(server.started()) << server.log();
    EXPECT_EQ(rsaapi_test::occurrences(server.log(),
                                       "cannot lock the key's memory: RLIMIT_MEMLOCK is 0 bytes"),
              1)
        << server.log();
    expectNotDumpable(server.pid());
    EXPECT_EQ(rsaapi_test::statusField(server.pid(), "VmLck"), "0 kB");
    // Still out of core dumps: the heap and the answer.
    std::size_t heapAreas = 0;
    std::size_t otherAreas = 0;
    for (const MemoryArea& area : undumpedAreas(server.pid())) {
        EXPECT_FALSE(area.has("lo"));
        ++(area.bytes() == heapBytes() ? heapAreas : otherAreas);
    }
    EXPECT_EQ(heapAreas, 1u) << "the secure heap of " << heapBytes() << " bytes";
    EXPECT_GE(otherAreas, 1u) << "the answer's pages";

    const rsaapi_test::KeyFetch fetch = rsaapi_test::fetchKey(socket);
    EXPECT_TRUE(fetch.hasKey) << fetch.problem;
}

// The figure the warning names is what the server needs: at that limit it starts without the
// warning, its secret memory all locked, and stays so after a reload, which makes the new answer
// while the old one still serves; at one page less it warns.
TEST_F(KeydKeyMemoryServer, TheLimitTheWarningNamesIsEnoughAndAPageLessIsNot)
{
    const std::string needs = "the server needs ";
    std::size_t needed = 0;
    {
        KeydUser user;
        user.lockedBytes = 0;
        KeydProcess server(dir, arguments(), user);
        ASSERT_TRUE(server.started()) << server.log();
        const std::string log = server.log();
        const std::size_t at = log.find(needs);
        ASSERT_NE(at, std::string::npos) << log;
        needed = std::stoul(log.substr(at + needs.size()));
    }
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    ASSERT_GT(needed, heapBytes() + page) << "the heap and an answer at least";

    KeydUser enough;
    enough.lockedBytes = needed;
    {
        KeydProcess server(dir, arguments(), enough);
        ASSERT_TRUE(server.started()) << server.log();
        for (const bool reloaded : {false, true}) {
            SCOPED_TRACE(reloaded ? "after a reload" : "at the start");
            if (reloaded) {
                server.signal(SIGHUP);
                ASSERT_TRUE(server.awaitLog("reloaded the key file", rsaapi_test::kServedBound))
                    << server.log();
            }
            std::size_t areas = 0;
            for (const MemoryArea& area : undumpedAreas(server.pid())) {
                if (area.bytes() > needed) {
                    continue;  // larger than all the server locks: a sanitizer's shadow memory
                }
                EXPECT_TRUE(area.has("lo")) << area.bytes() << " bytes not locked";
                ++areas;
            }
            EXPECT_GE(areas, 2u) << "the heap and the answer";
            const rsaapi_test::KeyFetch fetch = rsaapi_test::fetchKey(socket);
            EXPECT_TRUE(fetch.hasKey) << fetch.problem;
        }
        EXPECT_EQ(server.log().find("cannot lock"), std::string::npos) << server.log();
    }

    KeydUser tooLittle;
    tooLittle.lockedBytes = needed - page;
    KeydProcess server(dir, arguments(), tooLittle);
    ASSERT_TRUE(server.started()) << server.log();
    EXPECT_EQ(rsaapi_test::occurrences(server.log(), "cannot lock the key's memory: RLIMIT_MEMLOCK "
                                                     "is " +
                                                         std::to_string(needed - page) +
                                                         " bytes, " + needs +
                                                         std::to_string(needed) + " bytes"),
              1)
        << server.log();
}

}  // namespace
