/*
 * Keeps a list of sources ordered by last handshake and a map from each source to its list node,
 * so that lookup, refresh and eviction need no search. Both change together under the mutex.
 */
#include "source_memory.h"

namespace rsakeyd {

SourceMemory::SourceMemory(std::size_t capacity, Clock::duration lifetime)
    : m_capacity(capacity), m_lifetime(lifetime)
{
}

void SourceMemory::remember(const std::string& source, Clock::time_point now)
{
    if (source.empty() || source == "?" || m_capacity == 0) {
        return;
    }
    const std::lock_guard<std::mutex> hold(m_lock);
    // Runs before the capacity test, so that expired entries make room first.
    forgetExpired(now);
    const auto found = m_bySource.find(source);
    if (found != m_bySource.end()) {
        found->second->second = now;
        // Splicing moves the node without invalidating the iterator in the map.
        m_entries.splice(m_entries.end(), m_entries, found->second);
        return;
    }
    if (m_entries.size() >= m_capacity) {
        // With capacity 2, A, B, A again, then C: B is at the front and goes. The map entry goes
        // first, as its key is read from the node.
        m_bySource.erase(m_entries.front().first);
        m_entries.pop_front();
    }
    m_bySource.emplace(source, m_entries.insert(m_entries.end(), {source, now}));
}

bool SourceMemory::remembers(const std::string& source, Clock::time_point now) const
{
    const std::lock_guard<std::mutex> hold(m_lock);
    const auto found = m_bySource.find(source);
    // At exactly the lifetime a source is already forgotten, matching the >= in forgetExpired().
    return found != m_bySource.end() && now - found->second->second < m_lifetime;
}

std::size_t SourceMemory::size(Clock::time_point now) const
{
    const std::lock_guard<std::mutex> hold(m_lock);
    std::size_t held = 0;
    for (const auto& entry : m_entries) {
        held += now - entry.second < m_lifetime ? 1 : 0;
    }
    return held;
}

void SourceMemory::forgetExpired(Clock::time_point now)
{
    while (!m_entries.empty() && now - m_entries.front().second >= m_lifetime) {
        m_bySource.erase(m_entries.front().first);
        m_entries.pop_front();
    }
}

}  // namespace rsakeyd
