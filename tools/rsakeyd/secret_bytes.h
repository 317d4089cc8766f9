// A buffer for bytes that must not outlive their use: a key file's text, a key's numbers, an
// answer that carries the key. Its bytes live in pages of their own, locked into memory when
// RLIMIT_MEMLOCK allows and left out of core dumps (LockedPages), and are wiped before the
// pages are released; never copied, only moved. Not thread-safe; a const holder may be read from
// any number of threads.
#ifndef RSAKEYD_SECRET_BYTES_H
#define RSAKEYD_SECRET_BYTES_H

#include <cstddef>
#include <string_view>

#include "locked_pages.h"

namespace rsakeyd {

class SecretBytes {
public:
    SecretBytes() = default;
    // `size` zero bytes; throws std::bad_alloc when no pages can be had.
    explicit SecretBytes(std::size_t size);
    // A copy of `size` bytes at `bytes`.
    SecretBytes(const char* bytes, std::size_t size);
    ~SecretBytes();

    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    char* data() { return m_pages.data(); }
    const char* data() const { return m_pages.data(); }
    std::size_t size() const { return m_size; }
    std::string_view view() const { return std::string_view(m_pages.data(), m_size); }
    // Whether the bytes are locked into memory (false when over RLIMIT_MEMLOCK).
    bool locked() const { return m_pages.locked(); }
    // The bytes of memory that hold them: whole pages.
    std::size_t capacity() const { return m_pages.capacity(); }

    // Keeps the first `size` bytes (at most size()) and wipes the rest.
    void shrink(std::size_t size);

private:
    tools_common::LockedPages m_pages;
    std::size_t m_size = 0;
};

}  // namespace rsakeyd

#endif  // RSAKEYD_SECRET_BYTES_H
