// The key server's connections, sorted by listener and phase so that only clients of one kind
// compete for room: a pool for the Unix socket's, one for TLS connections past their handshake,
// and the startups pool for TLS connections still in it, bounded as a whole and per source,
// with random early refusal as it fills (as sshd's MaxStartups and PerSourceMaxStartups), a way
// in for the sources that recently completed a verified handshake (source_memory.h), and a
// handshake deadline that falls as it fills. The pools own their connections; each pool is used
// by one thread, its owner's.
#ifndef RSAKEYD_CONNECTION_POOL_H
#define RSAKEYD_CONNECTION_POOL_H

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>

#include "connection.h"
#include "keyd_limits.h"
#include "source_memory.h"

namespace rsakeyd {

class TConnectionPool {
public:
    using Connections = std::list<std::unique_ptr<TKeyConnection>>;

    explicit TConnectionPool(std::size_t limit) : m_limit(limit) {}
    virtual ~TConnectionPool() = default;
    TConnectionPool(const TConnectionPool&) = delete;
    TConnectionPool& operator=(const TConnectionPool&) = delete;

    std::size_t size() const { return m_connections.size(); }
    bool empty() const { return m_connections.empty(); }
    bool full() const { return m_connections.size() >= m_limit; }

    // When the pool is full, cuts its oldest connection (the one most likely stuck) with `why`,
    // so that one more fits; only connections of this pool make room.
    void makeRoom(const char* why);
    // Cuts every connection with `why`.
    void cutAll(const char* why);

    // Takes a new connection as its newest; the connection knows its pool from here on.
    TKeyConnection& add(std::unique_ptr<TKeyConnection> connection);
    // Moves `connection`, one of this pool's, into `to` as its newest.
    void moveTo(TKeyConnection& connection, TConnectionPool& to);
    // Moves `connection`, one of this pool's, to the end of `finished` (destroyed later).
    void release(TKeyConnection& connection, Connections& finished);

protected:
    const Connections& connections() const { return m_connections; }
    // A connection came into the pool, or left it.
    virtual void entered(const TKeyConnection&) {}
    virtual void left(const TKeyConnection&) {}

private:
    Connections m_connections;  // oldest first
    const std::size_t m_limit;
};

// The source a client's address counts for, in per-source bounds and summaries: the IPv4
// address ("192.0.2.7"), or the /64 of the IPv6 address, any of whose addresses one holder may
// pick ("2001:db8:1:2::/64"); "?" for any other family.
std::string sourceOfAddress(const sockaddr* address);

enum class StartupVerdict {
    admit,
    sourceFull,
    poolFull,
    refusedEarly,
    pushOut,  // admitted once the oldest connection of a source not remembered is cut for it
};

// What a verdict that refuses says in a record.
const char* refusalText(StartupVerdict verdict);

// The counts the startups pool decides with, apart from the connections so that the decision
// can be checked alone.
class StartupAdmission {
public:
    explicit StartupAdmission(const StartupLimits& limits) : m_limits(limits) {}

    // Whether a new connection from `source` may join the `held` connections: the per-source
    // bound first, then the pool's, then early refusal for a `draw` in [0, 100) below the
    // refusal percentage at `held`. A `remembered` source (one that recently completed a
    // verified handshake) is held to its per-source bound, is never refused early, and in a
    // full pool gets pushOut instead of poolFull.
    StartupVerdict judge(const std::string& source, std::size_t held, double draw,
                         bool remembered = false) const;
    int fromSource(const std::string& source) const;
    void entered(const std::string& source);
    void left(const std::string& source);

private:
    const StartupLimits m_limits;
    std::unordered_map<std::string, int> m_perSource;  // no source with none
};

class TStartupPool : public TConnectionPool {
public:
    using Clock = std::chrono::steady_clock;

    explicit TStartupPool(const StartupLimits& limits);

    // Whether a new connection from `source` may come in (StartupAdmission::judge), with a
    // draw of the pool's own generator; `remembered` says whether `sources` remembers it.
    StartupVerdict judge(const std::string& source, bool remembered = false);
    // For a pushOut verdict: cuts, with `why`, the oldest connection whose source `sources`
    // does not remember at `now`. False when every connection's source is remembered; then the
    // new connection is refused as for a full pool.
    bool pushOutOldest(const SourceMemory& sources, Clock::time_point now, const char* why);
    // Cuts every connection that has been in its handshake longer than the deadline the pool's
    // fill gives now (handshakeDeadlineMilliseconds of `fullMilliseconds`), oldest first, with
    // a record naming that deadline. Call it before judging a new connection.
    void cutOverdue(Clock::time_point now, long fullMilliseconds);

private:
    void entered(const TKeyConnection& connection) override;
    void left(const TKeyConnection& connection) override;

    const StartupLimits m_limits;
    StartupAdmission m_admission;
    std::minstd_rand m_random;
    std::unordered_map<const TKeyConnection*, Clock::time_point> m_since;  // when each came in
};

}  // namespace rsakeyd

#endif  // RSAKEYD_CONNECTION_POOL_H
