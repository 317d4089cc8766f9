#include "secret.h"

#include <sys/resource.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "locked_pages.h"

namespace rsapw {
namespace {

// Writes memoryLockWarning() once a run: the process's one piece of state, set by the first
// block that cannot be locked.
void warnUnlockedOnce() noexcept
{
    static std::atomic<bool> warned{false};
    if (warned.exchange(true)) {
        return;
    }
    try {
        const std::string line = memoryLockWarning() + "\n";
        (void)std::fputs(line.c_str(), stderr);
    } catch (...) {
        // No memory for the line: the secret is still held, only not locked.
    }
}

// What getData points at for a holder of zero bytes: not null, and never written.
const char kNoBytes[1] = {'\0'};

void wipeText(std::string& text) noexcept
{
    if (!text.empty()) {
        rsapw::wipe(&text[0], text.size());
    }
}

}  // namespace

void* allocateLockedBlock(std::size_t bytes)
{
    bool locked = false;
    char* block = tools_common::mapLockedPages(bytes, locked);
    if (!locked) {
        warnUnlockedOnce();
    }
    return block;
}

void releaseLockedBlock(void* block, std::size_t bytes) noexcept
{
    tools_common::unmapLockedPages(static_cast<char*>(block), bytes);
}

std::string memoryLockWarning()
{
    struct rlimit limit {};
    std::string value = "unknown";
    if (::getrlimit(RLIMIT_MEMLOCK, &limit) == 0) {
        value = limit.rlim_cur == RLIM_INFINITY ? std::string("unlimited")
                                                : std::to_string(limit.rlim_cur) + " bytes";
    }
    return "warning: cannot lock the memory of passwords and keys: RLIMIT_MEMLOCK is " + value +
           "; they may be written to swap (raise the limit: ulimit -l)";
}

void wipe(void* data, std::size_t size) noexcept
{
    if (data != nullptr && size != 0) {
        OPENSSL_cleanse(data, size);
    }
}

SecretPassword::SecretPassword(SecretBytes bytes) : m_bytes(std::move(bytes)), m_empty(false)
{
}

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
