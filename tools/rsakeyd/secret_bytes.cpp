/*
 * Pairs locked pages with the count of bytes in use, and keeps the two in step through moves and
 * shrinking.
 */
#include "secret_bytes.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace rsakeyd {

SecretBytes::SecretBytes(std::size_t size) : m_pages(size), m_size(size)
{
}

SecretBytes::SecretBytes(const char* bytes, std::size_t size) : SecretBytes(size)
{
    if (size != 0) {
        std::memcpy(m_pages.data(), bytes, size);
    }
}

SecretBytes::~SecretBytes() = default;  // the pages wipe themselves

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : m_pages(std::move(other.m_pages)), m_size(std::exchange(other.m_size, 0))
{
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept
{
    if (this != &other) {
        m_pages = std::move(other.m_pages);  // wipes and releases the pages held until now
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

void SecretBytes::shrink(std::size_t size)
{
    if (size < m_size) {
        // Shrinking 100 bytes to 60 wipes the 40 from offset 60; the pages stay held.
        OPENSSL_cleanse(m_pages.data() + size, m_size - size);
        m_size = size;
    }
}

}  // namespace rsakeyd
