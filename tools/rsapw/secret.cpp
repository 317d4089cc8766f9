#include "secret.h"

#include <openssl/crypto.h>

#include <string>

namespace rsapw {
namespace {

// What getData points at for a holder of zero bytes: not null, and never written.
const char kNoBytes[1] = {'\0'};

void wipeText(std::string& text) noexcept
{
    if (!text.empty()) {
        rsapw::wipe(&text[0], text.size());
    }
}

}  // namespace

void wipe(void* data, std::size_t size) noexcept
{
    if (data != nullptr && size != 0) {
        OPENSSL_cleanse(data, size);
    }
}

SecretPassword::SecretPassword(SecretBytes bytes) : m_bytes(std::move(bytes)), m_empty(false) {}

const char* SecretPassword::getData() const
{
    if (m_empty) {
        return nullptr;
    }
    return m_bytes.empty() ? kNoBytes : m_bytes.data();
}

long SecretPassword::getLength() const
{
    return static_cast<long>(m_bytes.size());
}

void SecretPassword::setData(const char* data, long length)
{
    if (data == nullptr || length < 0) {
        m_bytes.clear();
        m_empty = true;
        return;
    }
    // A new vector, so that the old bytes are wiped with the block that held them.
    SecretBytes copy(data, data + length);
    m_bytes.swap(copy);
    m_empty = false;
}

SecretKey::~SecretKey()
{
    wipe();
}

void SecretKey::wipe() noexcept
{
    wipeText(modulus);
    wipeText(publicExponent);
    wipeText(privateExponent);
}

}  // namespace rsapw
