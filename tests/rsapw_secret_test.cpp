// rsapw's holders of secrets, watched on live memory: the blocks a WipingAllocator gives back,
// and a SecretKey's texts, hold zeros afterwards (the blocks come from an allocator of the
// test's that keeps them alive until the test has looked, so nothing freed is ever read); the
// holders' own memory is in locked pages left out of core dumps, seen in /proc/self/smaps, and
// over the lock limit it warns once and still holds the secret.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "secret.h"
#include "support/keyd_process.h"
#include "support/proc_view.h"

namespace {

using rsaapi_test::MemoryArea;
using rsaapi_test::memoryAreaOf;

constexpr uid_t kNobody = 65534;

// A block handed out by KeepingAllocator, and whether it was given back.
struct KeptBlock {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size = 0;
    bool released = false;
};

// The blocks of the running test, freed only when the next test clears them.
std::vector<KeptBlock>& keptBlocks()
{
    static std::vector<KeptBlock> blocks;
    return blocks;
}

// An allocator whose blocks outlive their release, so that what was left in them can be read.
template <typename T>
struct KeepingAllocator {
    using value_type = T;
    KeepingAllocator() = default;
    template <typename U>
    KeepingAllocator(const KeepingAllocator<U>&) noexcept
    {
    }
    T* allocate(std::size_t count)
    {
        KeptBlock block;
        block.size = count * sizeof(T);
        block.bytes.reset(new unsigned char[block.size]());
        T* data = reinterpret_cast<T*>(block.bytes.get());
        keptBlocks().push_back(std::move(block));
        return data;
    }
    void deallocate(T* data, std::size_t) noexcept
    {
        for (KeptBlock& block : keptBlocks()) {
            if (reinterpret_cast<unsigned char*>(data) == block.bytes.get()) {
                block.released = true;
            }
        }
    }
};

using WatchedBytes = std::vector<char, rsapw::WipingAllocator<char, KeepingAllocator<char>>>;

bool allZero(const unsigned char* bytes, std::size_t size)
{
    return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
}

// Whether `text` occurs in the `size` bytes at `bytes`, all of which have values.
bool contains(const unsigned char* bytes, std::size_t size, const std::string& text)
{
    const auto* begin = reinterpret_cast<const char*>(bytes);
    return std::search(begin, begin + size, text.begin(), text.end()) != begin + size;
}

class SecretHolders : public ::testing::Test {
protected:
    void SetUp() override { keptBlocks().clear(); }
    void TearDown() override { keptBlocks().clear(); }
};

TEST_F(SecretHolders, WipeZeroesExactlyTheBytesItIsGiven)
{
    std::string buffer = "keep[secret]keep";
    rsapw::wipe(&buffer[5], 6);
    EXPECT_EQ(buffer, std::string("keep[") + std::string(6, '\0') + "]keep");
    // Nothing to wipe is no fault.
    rsapw::wipe(nullptr, 4);
    rsapw::wipe(&buffer[0], 0);
    EXPECT_EQ(buffer.substr(0, 5), "keep[");
}

// Growing, shrinking to fit and destroying a holder each give a block back; every block it
// ever had is zero once given back, and while it is in use the bytes are still there.
TEST_F(SecretHolders, EveryBlockAVectorGivesBackIsWiped)
{
    const std::string secret = "correct horse battery staple";
    {
        WatchedBytes bytes;
        for (int round = 0; round < 20; ++round) {
            bytes.insert(bytes.end(), secret.begin(), secret.end());
        }
        bytes.resize(secret.size());
        bytes.shrink_to_fit();
        ASSERT_GE(keptBlocks().size(), 3u);
        const KeptBlock& live = keptBlocks().back();
        ASSERT_FALSE(live.released);
        EXPECT_TRUE(contains(live.bytes.get(), live.size, secret)) << "the holder lost its bytes";
    }
    for (const KeptBlock& block : keptBlocks()) {
        ASSERT_TRUE(block.released);
        EXPECT_TRUE(allZero(block.bytes.get(), block.size))
            << "a block of " << block.size << " bytes was given back unwiped";
    }
}

// A SecretKey's texts: wiped in place by wipe(), long ones where their block is and short ones
// inside the object; the destructor wipes the short ones in the object's own memory.
TEST_F(SecretHolders, KeyTextsAreWiped)
{
    const std::string longText(600, 'a');
    rsapw::SecretKey key;
    key.modulus = longText;
    key.publicExponent = "10001";
    key.privateExponent = std::string(500, 'b');
    key.wipe();
    EXPECT_EQ(key.modulus, std::string(600, '\0'));
    EXPECT_EQ(key.publicExponent, std::string(5, '\0'));
    EXPECT_EQ(key.privateExponent, std::string(500, '\0'));

    // The object's storage is the test's, alive after the destructor has run. Only the bytes
    // the texts were written to are read: the rest of the object may have no value.
    alignas(rsapw::SecretKey) unsigned char storage[sizeof(rsapw::SecretKey)];
    auto* placed = new (storage) rsapw::SecretKey;
    placed->modulus = "c0ffee";
    placed->publicExponent = "10001";
    placed->privateExponent = "d00d1e";
    std::vector<std::pair<std::size_t, std::size_t>> texts;  // offset in `storage`, size
    for (const std::string* text :
         {&placed->modulus, &placed->publicExponent, &placed->privateExponent}) {
        const auto* data = reinterpret_cast<const unsigned char*>(text->data());
        ASSERT_TRUE(data >= storage && data + text->size() <= storage + sizeof storage)
            << "a short text is not held inside the object";
        texts.emplace_back(static_cast<std::size_t>(data - storage), text->size());
    }
    placed->~SecretKey();
    for (const auto& text : texts) {
        EXPECT_TRUE(allZero(storage + text.first, text.second))
            << "the text at offset " << text.first << " outlived its key";
    }
}

// Every holder of secret bytes, however it was filled: made at its size, grown a byte at a time
// (as a line is read), and a password the library fills through setData.
TEST(SecretMemory, HoldersKeepTheirBytesInLockedPagesLeftOutOfCoreDumps)
{
    const rsapw::SecretBytes small(1, 's');
    const rsapw::SecretBytes large(10000, 'l');
    rsapw::SecretBytes grown;
    for (int i = 0; i < 5000; ++i) {
        grown.push_back('g');
    }
    rsapw::SecretPassword password;
    password.setData("hunter2", 7);

    struct Case {
        const char* what;
        const char* bytes;
        std::size_t size;
    } const cases[] = {
        {"one byte", small.data(), small.size()},
        {"three pages", large.data(), large.size()},
        {"a line grown a byte at a time", grown.data(), grown.size()},
        {"a password set by the library", password.getData(),
         static_cast<std::size_t>(password.getLength())},
    };
    for (const Case& item : cases) {
        // The first byte and the last: the whole holder is in such pages.
        for (const char* at : {item.bytes, item.bytes + item.size - 1}) {
            const MemoryArea area = memoryAreaOf(at);
            EXPECT_TRUE(area.has("dd")) << item.what << ": dumped with the core";
            EXPECT_TRUE(area.has("lo")) << item.what << ": not locked";
            EXPECT_EQ(area.name, "") << item.what << ": not in pages of its own";
        }
    }
}

// As an unprivileged user with a lock limit of nothing: every holder is still made, out of
// core dumps, and keeps its bytes; the first one writes the one warning of the run, which
// names the limit, and the others write nothing.
TEST(SecretMemory, OverTheLockLimitHoldersWarnOnceAndKeepTheirBytesOutOfCoreDumps)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as a user whose lock limit counts";
    }
    const std::string outcome = rsaapi_test::runAs(kNobody, kNobody, [] {
        const struct rlimit none {
            0, 0
        };
        if (::setrlimit(RLIMIT_MEMLOCK, &none) != 0) {
            return std::string("child failed: cannot set the limit");
        }
        // Standard error into memory the child reads back.
        const int captured = ::memfd_create("stderr", 0);
        if (captured < 0 || ::dup2(captured, STDERR_FILENO) < 0) {
            return std::string("child failed: cannot capture standard error");
        }
        std::string flags;
        {
            rsapw::SecretBytes first(100, 'a');
            rsapw::SecretBytes second(9000, 'b');
            rsapw::SecretPassword password;
            password.setData("s3cret", 6);
            const char* const places[] = {first.data(), second.data() + 8999, password.getData()};
            for (const char* at : places) {
                const MemoryArea area = memoryAreaOf(at);
                flags += std::string(area.has("dd") ? "dd" : "dumped") +
                         (area.has("lo") ? " lo" : "") + ", ";
            }
            flags += std::string(password.getData(), 6) + " " + std::string(1, second.back());
        }
        std::string written;
        char buffer[512];
        ssize_t count = 0;
        while ((count = ::pread(captured, buffer, sizeof buffer,
                                static_cast<off_t>(written.size()))) > 0) {
            written.append(buffer, static_cast<std::size_t>(count));
        }
        return flags + "\n" + written;
    });
    EXPECT_EQ(outcome,
              "dd, dd, dd, s3cret b\n"
              "warning: cannot lock the memory of passwords and keys: RLIMIT_MEMLOCK is 0 bytes; "
              "they may be written to swap (raise the limit: ulimit -l)\n");
}

}  // namespace
