/*
 * Keeps connections in oldest-first lists and moves them between lists by splicing, so the list
 * position each connection carries stays valid wherever it goes. The hooks entered and left run on
 * each such change, which keeps the startup pool's per-source counts and arrival times in step
 * with its list. A startup verdict comes from those counts, the pool's size and a random draw; the
 * caller then acts on it, for pushOut by cutting an older connection. Cutting relies on the
 * connection being released from its pool before the call returns.
 */
#include "connection_pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace rsakeyd {

void TConnectionPool::makeRoom(const char* why)
{
    // A cut connection leaves the pool at once.
    if (full() && !m_connections.empty()) {
        m_connections.front()->cut(why);
    }
}

void TConnectionPool::cutAll(const char* why)
{
    // Takes the front afresh each round: a cut moves that node to another list, and an iterator
    // held across it would walk on there.
    while (!m_connections.empty()) {
        m_connections.front()->cut(why);
    }
}

TKeyConnection& TConnectionPool::add(std::unique_ptr<TKeyConnection> connection)
{
    // The position is stored in the connection itself, so that moving or releasing it later needs
    // no search.
    const Connections::iterator place =
        m_connections.insert(m_connections.end(), std::move(connection));
    (*place)->setPlace(this, place);
    entered(**place);
    return **place;
}

void TConnectionPool::moveTo(TKeyConnection& connection, TConnectionPool& to)
{
    const Connections::iterator place = connection.place();
    // The hooks bracket the move: this pool forgets the connection before the other pool counts
    // it.
    left(connection);
    // Splicing relinks the node without allocating or moving the connection, so `place` and
    // pointers to the connection stay valid, now within `to`.
    to.m_connections.splice(to.m_connections.end(), m_connections, place);
    connection.setPlace(&to, place);
    to.entered(connection);
}

void TConnectionPool::release(TKeyConnection& connection, Connections& finished)
{
    left(connection);
    // The connection is only parked in `finished`, not destroyed, because it may still be running
    // the method that led here.
    finished.splice(finished.end(), m_connections, connection.place());
    connection.setPlace(nullptr, connection.place());
}

std::string sourceOfAddress(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = "?";
    if (address != nullptr && address->sa_family == AF_INET) {
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
        if (::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) != nullptr) {
            return text;
        }
    } else if (address != nullptr && address->sa_family == AF_INET6) {
        // Works on a copy, so the caller's address is untouched. Zeroing the last 8 bytes turns
        // 2001:db8:1:2:a:b:c:d into "2001:db8:1:2::/64".
        in6_addr prefix = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        std::memset(&prefix.s6_addr[8], 0, 8);
        if (::inet_ntop(AF_INET6, &prefix, text, sizeof text) != nullptr) {
            return std::string(text) + "/64";
        }
    }
    return "?";
}

const char* refusalText(StartupVerdict verdict)
{
    switch (verdict) {
    case StartupVerdict::admit:
        return "admitted";
    case StartupVerdict::sourceFull:
        return "too many unauthenticated connections from the source";
    case StartupVerdict::poolFull:
        return "the server is full of unauthenticated connections";
    case StartupVerdict::refusedEarly:
        return "refused early as unauthenticated connections fill the server";
    case StartupVerdict::pushOut:
        return "admitted in place of an unauthenticated connection of an unknown source";
    }
    return "refused";
}

StartupVerdict StartupAdmission::judge(const std::string& source, std::size_t held, double draw,
                                       bool remembered) const
{
    // Comes before `remembered` is looked at, so that a remembered source cannot exceed its own
    // bound.
    if (fromSource(source) >= m_limits.perSource) {
        return StartupVerdict::sourceFull;
    }
    const auto count = static_cast<double>(held);
    if (count >= m_limits.full) {
        return remembered ? StartupVerdict::pushOut : StartupVerdict::poolFull;
    }
    if (count < m_limits.begin || remembered) {
        return StartupVerdict::admit;
    }
    // begin < full here: at begin the rate, then linearly to 100 at full.
    const double percent = m_limits.rate + (100.0 - m_limits.rate) * (count - m_limits.begin) /
                                               (m_limits.full - m_limits.begin);
    // With begin 10, rate 30 and full 100, 55 held connections give 30 + 70 * 45 / 90 = 65
    // percent: a draw of 64.9 is refused, one of 65 admitted. If begin equals full, an earlier
    // test has already returned, so the division never meets zero.
    return draw < percent ? StartupVerdict::refusedEarly : StartupVerdict::admit;
}

int StartupAdmission::fromSource(const std::string& source) const
{
    const auto found = m_perSource.find(source);
    return found != m_perSource.end() ? found->second : 0;
}

void StartupAdmission::entered(const std::string& source)
{
    ++m_perSource[source];
}

void StartupAdmission::left(const std::string& source)
{
    const auto found = m_perSource.find(source);
    // Dropping a source at zero keeps the map from growing with every source ever seen.
    if (found != m_perSource.end() && --found->second <= 0) {
        m_perSource.erase(found);
    }
}

TStartupPool::TStartupPool(const StartupLimits& limits)
    : TConnectionPool(static_cast<std::size_t>(limits.full)),
      m_limits(limits),
      m_admission(limits),
      m_random(std::random_device()())
{
}

StartupVerdict TStartupPool::judge(const std::string& source, bool remembered)
{
    std::uniform_real_distribution<double> percent(0.0, 100.0);
    return m_admission.judge(source, size(), percent(m_random), remembered);
}

bool TStartupPool::pushOutOldest(const SourceMemory& sources, Clock::time_point now,
                                 const char* why)
{
    // The walk starts at the oldest. It must end with the cut, since the loop's node is then no
    // longer in this list.
    for (const auto& connection : connections()) {
        if (!sources.remembers(connection->source(), now)) {
            connection->cut(why);  // it leaves the pool at once
            return true;
        }
    }
    return false;
}

void TStartupPool::cutOverdue(Clock::time_point now, long fullMilliseconds)
{
    // The oldest first: the list is in the order they came in.
    while (!empty()) {
        // Worked out again each round, because every cut shrinks the pool and so changes the
        // deadline for those left.
        const long deadline = handshakeDeadlineMilliseconds(fullMilliseconds, size(), m_limits);
        TKeyConnection& oldest = *connections().front();
        const auto found = m_since.find(&oldest);
        if (found == m_since.end() || now - found->second < std::chrono::milliseconds(deadline)) {
            return;
        }
        // The deadline is shown in tenths of a second, cut off rather than rounded: 2750 ms reads
        // "2.7".
        char why[128];
        (void)std::snprintf(
            why, sizeof why,
            "cut: no handshake within %ld.%01ld s as unauthenticated connections fill "
            "the server",
            deadline / 1000, deadline % 1000 / 100);
        oldest.cut(why);
        if (!empty() && connections().front().get() == &oldest) {
            return;  // it could not leave; never loop on it
        }
    }
}

void TStartupPool::entered(const TKeyConnection& connection)
{
    m_admission.entered(connection.source());
    m_since[&connection] = Clock::now();
}

void TStartupPool::left(const TKeyConnection& connection)
{
    m_admission.left(connection.source());
    // Entries are keyed by address, and a later connection may be allocated at the same one, so
    // none may outlast its connection's stay.
    m_since.erase(&connection);
}

}  // namespace rsakeyd
