// What every serving thread answers with: the key's answer and the TLS settings, each an
// immutable object that a reload replaces whole. A connection takes its own reference when it
// starts, so a swap never changes what an exchange under way answers with. Safe from any thread:
// a read or a swap holds the one mutex for the copy of a pointer only.
#ifndef RSAKEYD_SERVED_FILES_H
#define RSAKEYD_SERVED_FILES_H

#include <openssl/ssl.h>

#include <memory>
#include <mutex>

#include "request_reader.h"

namespace rsakeyd {

class ServedFiles {
public:
    ServedFiles(std::shared_ptr<const KeyAnswer> key, std::shared_ptr<SSL_CTX> tls)
        : m_key(std::move(key)), m_tls(std::move(tls))
    {
    }
    ServedFiles(const ServedFiles&) = delete;
    ServedFiles& operator=(const ServedFiles&) = delete;

    std::shared_ptr<const KeyAnswer> key() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_key;
    }
    // Null without TLS listeners.
    std::shared_ptr<SSL_CTX> tls() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_tls;
    }
    // The old object is released outside the lock (by the last connection that holds it).
    void setKey(std::shared_ptr<const KeyAnswer> key)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_key.swap(key);
    }
    void setTls(std::shared_ptr<SSL_CTX> tls)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_tls.swap(tls);
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const KeyAnswer> m_key;
    std::shared_ptr<SSL_CTX> m_tls;
};

}  // namespace rsakeyd

#endif  // RSAKEYD_SERVED_FILES_H
