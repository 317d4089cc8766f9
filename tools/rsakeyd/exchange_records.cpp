/*
 * Thins out exchange records under load. A window opens with a note; its first notes are passed
 * for writing in full, later ones are tallied by peer and outcome, and take turns the tallies into
 * summary lines and closes the window. One mutex guards all of this state. peerHolder strips the
 * pid or port from a peer's text, so that one holder's exchanges can share a tally.
 */
#include "exchange_records.h"

#include <cctype>

#include "record_writer.h"

namespace rsakeyd {
namespace {

constexpr const char* kOtherPeers = "other peers";

}  // namespace

ExchangeRecords::ExchangeRecords(std::size_t each, Clock::duration window, std::size_t groups)
    : m_each(each), m_window(window), m_groups(groups)
{
}

bool ExchangeRecords::note(const std::string& peer, const std::string& outcome,
                           Clock::time_point now, WallClock::time_point wall)
{
    const std::lock_guard<std::mutex> hold(m_lock);
    // An expired window restarts by itself only when nothing is counted. Otherwise it stays open,
    // and goes on counting, until take has fetched its tallies.
    if (!m_open || (now >= m_start + m_window && m_counted.empty())) {
        m_open = true;
        m_start = now;
        m_written = 0;
    }
    if (m_written < m_each) {
        ++m_written;
        return true;
    }
    std::pair<std::string, std::string> key(peer, outcome);
    // Pairs already held go on counting at the bound; only new ones are folded together, so the
    // number of summary lines stays limited.
    if (m_counted.find(key) == m_counted.end() && m_counted.size() >= m_groups) {
        key = {kOtherPeers, outcome};
        if (m_counted.find(key) == m_counted.end()) {
            key.second = "any outcome";
        }
    }
    Group& group = m_counted[key];
    // A zero count marks a group just created by the lookup, the one moment to set its first time.
    if (group.count == 0) {
        group.first = wall;
    }
    ++group.count;
    group.last = wall;
    return false;
}

std::vector<std::string> ExchangeRecords::take(Clock::time_point now, bool all)
{
    const std::lock_guard<std::mutex> hold(m_lock);
    std::vector<std::string> records;
    if (!m_open || (!all && now < m_start + m_window)) {
        return records;
    }
    for (const auto& [key, group] : m_counted) {
        records.push_back("exchanges: " + std::to_string(group.count) +
                          (key.first == kOtherPeers ? " of other peers" : " of peer " + key.first) +
                          ", " + key.second + ", from " + recordTimestamp(group.first) + " to " +
                          recordTimestamp(group.last) + " (counted beyond " +
                          std::to_string(m_each) + " records a second)");
    }
    m_counted.clear();
    // Closing the window makes the next note start a fresh one, even when `all` ended this one
    // early.
    m_open = false;
    return records;
}

bool ExchangeRecords::holding() const
{
    const std::lock_guard<std::mutex> hold(m_lock);
    return !m_counted.empty();
}

ExchangeRecords::Clock::time_point ExchangeRecords::windowEnd() const
{
    const std::lock_guard<std::mutex> hold(m_lock);
    return m_start + m_window;
}

std::string peerHolder(const std::string& described)
{
    // A Unix peer: " pid DIGITS" goes.
    const std::size_t pid = described.find(" pid ");
    if (pid != std::string::npos) {
        // Skips the five characters of " pid "; the space after the digits stays, so "uid 7 pid 42
        // gid 7" becomes "uid 7 gid 7".
        std::size_t end = pid + 5;
        while (end < described.size() && std::isdigit(static_cast<unsigned char>(described[end]))) {
            ++end;
        }
        return described.substr(0, pid) + described.substr(end);
    }
    // A TLS peer: ADDRESS:PORT or [ADDRESS]:PORT, then the rest.
    const std::size_t space = described.find(' ');
    const std::string address = described.substr(0, space);
    const std::size_t colon = address.rfind(':');
    // In a bare "[::1]" the last colon lies inside the brackets, so there is no port to remove;
    // "[::1]:5000" passes and yields "::1".
    if (colon == std::string::npos || (address[0] == '[' && address[colon - 1] != ']')) {
        return described;
    }
    std::string host = address.substr(0, colon);
    if (host.size() > 2 && host.front() == '[') {
        host = host.substr(1, host.size() - 2);
    }
    return host + (space == std::string::npos ? std::string() : described.substr(space));
}

}  // namespace rsakeyd
