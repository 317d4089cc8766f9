#include "secret_bytes.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace rsakeyd {

SecretBytes::SecretBytes(std::size_t size) : m_bytes(new char[size == 0 ? 1 : size]()), m_size(size)
{
}

SecretBytes::SecretBytes(const char* bytes, std::size_t size) : SecretBytes(size)
{
    if (size != 0) {
        std::memcpy(m_bytes.get(), bytes, size);
    }
}

SecretBytes::~SecretBytes()
{
    wipe();
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : m_bytes(std::move(other.m_bytes)), m_size(std::exchange(other.m_size, 0))
{
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept
{
    if (this != &other) {
        wipe();
        m_bytes = std::move(other.m_bytes);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

void SecretBytes::shrink(std::size_t size)
{
    if (size < m_size) {
        OPENSSL_cleanse(m_bytes.get() + size, m_size - size);
        m_size = size;
    }
}

void SecretBytes::wipe()
{
    if (m_bytes) {
        // The bytes past size() were wiped when shrink() dropped them.
        OPENSSL_cleanse(m_bytes.get(), m_size);
    }
    m_bytes.reset();
    m_size = 0;
}

}  // namespace rsakeyd
