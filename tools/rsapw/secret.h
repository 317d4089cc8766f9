// Holders for what rsapw reads that is secret (passwords, passphrases, key texts): their memory
// is wiped with OPENSSL_cleanse before it is given back. None is thread-safe; each belongs to
// one thread at a time.
#ifndef RSAPW_SECRET_H
#define RSAPW_SECRET_H

#include <rsaapi.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace rsapw {

// An allocator that wipes every block it releases, so a growing vector leaves no copy behind.
// The blocks come from `Base` (std::allocator unless a test gives one that keeps them).
template <typename T, typename Base = std::allocator<T>>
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
// itself, so every byte is in memory that the allocator wipes.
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
// library takes a `const RsaKey*`.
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
