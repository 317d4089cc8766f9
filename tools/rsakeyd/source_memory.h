// The sources (sourceOfAddress) that recently completed a verified TLS handshake, so that a
// flood of unauthenticated connections from other sources cannot shut them out: a bounded
// table (the most recently verified kept, the least recent forgotten first), each source for a
// bounded time from its last verified handshake. The caller gives the time. Internally locked
// by a mutex of its own: every TLS thread may share one table.
#ifndef RSAKEYD_SOURCE_MEMORY_H
#define RSAKEYD_SOURCE_MEMORY_H

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace rsakeyd {

class SourceMemory {
public:
    using Clock = std::chrono::steady_clock;

    // At most `capacity` sources, each remembered for `lifetime` after its last verified
    // handshake.
    SourceMemory(std::size_t capacity, Clock::duration lifetime);
    SourceMemory(const SourceMemory&) = delete;
    SourceMemory& operator=(const SourceMemory&) = delete;

    // `source` completed a verified handshake at `now`: remembered until now + lifetime, as
    // the newest; the least recent source is forgotten when the table is full. An empty or
    // unknown ("?") source is never remembered.
    void remember(const std::string& source, Clock::time_point now);
    // Whether `source` is remembered at `now`.
    bool remembers(const std::string& source, Clock::time_point now) const;
    // Sources held at `now` (those past their lifetime are not counted).
    std::size_t size(Clock::time_point now) const;

private:
    using Entries = std::list<std::pair<std::string, Clock::time_point>>;  // least recent first

    // Drops the sources past their lifetime at `now`. With m_lock held.
    void forgetExpired(Clock::time_point now);

    const std::size_t m_capacity;
    const Clock::duration m_lifetime;
    mutable std::mutex m_lock;
    Entries m_entries;
    std::unordered_map<std::string, Entries::iterator> m_bySource;
};

}  // namespace rsakeyd

#endif  // RSAKEYD_SOURCE_MEMORY_H
