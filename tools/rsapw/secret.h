// Holders for what rsapw reads that is secret (passwords, passphrases, key texts): their memory
// is in pages of its own, locked into memory and left out of core dumps, and is wiped with
// OPENSSL_cleanse before it is given back. None is thread-safe; each belongs to one thread at a
// time.
#ifndef RSAPW_SECRET_H
#define RSAPW_SECRET_H

#include <rsaapi.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace rsapw {

// `bytes` bytes (one page at least) in pages of their own, left out of core dumps and locked
// into memory when RLIMIT_MEMLOCK allows; when they cannot be locked, the first time in the
// run, memoryLockWarning() goes to standard error as one line, and the pages are used all the
// same. Throws std::bad_alloc when no pages can be had. Thread-safe.
void* allocateLockedBlock(std::size_t bytes);
// Wipes and releases a block of allocateLockedBlock(bytes), with the same `bytes`; nothing for
// null. Thread-safe.
void releaseLockedBlock(void* block, std::size_t bytes) noexcept;
// The warning for secrets that cannot be locked: "warning: ", naming RLIMIT_MEMLOCK and its
// value now; no line break.
std::string memoryLockWarning();

// The memory of rsapw's secret holders: every block in locked pages of its own
// (allocateLockedBlock). A page a block is plenty for the handful of secrets a run holds.
// Stateless.
template <typename T>
struct LockedPageAllocator {
    using value_type = T;

    LockedPageAllocator() = default;
    template <typename U>
    LockedPageAllocator(const LockedPageAllocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t count)
    {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(allocateLockedBlock(count * sizeof(T)));
    }
    void deallocate(T* block, std::size_t count) noexcept
    {
        releaseLockedBlock(block, count * sizeof(T));
    }
};

template <typename T, typename U>
bool operator==(const LockedPageAllocator<T>&, const LockedPageAllocator<U>&) noexcept
{
    return true;
}
template <typename T, typename U>
bool operator!=(const LockedPageAllocator<T>&, const LockedPageAllocator<U>&) noexcept
{
    return false;
}

// An allocator that wipes every block it releases, so a growing vector leaves no copy behind.
// The blocks come from `Base` (locked pages unless a test gives one that keeps them).
template <typename T, typename Base = LockedPageAllocator<T>>
struct WipingAllocator {
    using value_type = T;
    template <typename U>
    struct rebind {
        using other =
            WipingAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
    };

    WipingAllocator() = default;
    template <typename U, typename OtherBase>
    WipingAllocator(const WipingAllocator<U, OtherBase>&) noexcept
    {
    }

    T* allocate(std::size_t count) { return Base().allocate(count); }
    void deallocate(T* block, std::size_t count) noexcept;
};

template <typename T, typename TBase, typename U, typename UBase>
bool operator==(const WipingAllocator<T, TBase>&, const WipingAllocator<U, UBase>&) noexcept
{
    return true;
}
template <typename T, typename TBase, typename U, typename UBase>
bool operator!=(const WipingAllocator<T, TBase>&, const WipingAllocator<U, UBase>&) noexcept
{
    return false;
}

// Secret bytes (zero bytes included). Unlike std::string it keeps no bytes inside the object
// itself, so every byte is in locked memory that the allocator wipes.
using SecretBytes = std::vector<char, WipingAllocator<char>>;

// Wipes `size` bytes at `data` (OPENSSL_cleanse, which the compiler cannot drop).
void wipe(void* data, std::size_t size) noexcept;

template <typename T, typename Base>
void WipingAllocator<T, Base>::deallocate(T* block, std::size_t count) noexcept
{
    wipe(block, count * sizeof(T));
    Base().deallocate(block, count);
}

// An AutoPassword whose bytes live in SecretBytes, handed to the library as an input without a
// copy and filled by it as an output. Like AutoPassword it distinguishes an empty holder (null
// data) from one that holds zero bytes.
class SecretPassword : public AutoPassword {
public:
    SecretPassword() = default;
    explicit SecretPassword(SecretBytes bytes);
    SecretPassword(const SecretPassword&) = delete;
    SecretPassword& operator=(const SecretPassword&) = delete;

    const char* getData() const override;
    long getLength() const override;
    void setData(const char* data, long length) override;

    const SecretBytes& bytes() const { return m_bytes; }

private:
    SecretBytes m_bytes;
    bool m_empty = true;
};

// An RsaKey whose three texts are wiped when it is destroyed. Pass its address where the
// library takes a `const RsaKey*`. The texts are the library's std::string, whose memory no
// allocator of rsapw's can choose: ordinary memory, out of core dumps only as all of rsapw is
// (it is not dumpable).
class SecretKey : public RsaKey {
public:
    SecretKey() = default;
    SecretKey(SecretKey&&) = default;
    SecretKey& operator=(SecretKey&&) = delete;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    ~SecretKey();

    // Overwrites every byte of the three texts with zeros where they are (their lengths stay).
    void wipe() noexcept;
};

}  // namespace rsapw

#endif  // RSAPW_SECRET_H
