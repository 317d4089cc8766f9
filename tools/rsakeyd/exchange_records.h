// Keeps the exchanges' records within what a journal takes under load: the first
// kExchangeRecordsPerSecond exchanges of each second are written one record each; beyond that,
// exchanges are counted by peer (as its record names it, without its pid or port) and outcome,
// for one record each at the second's end with its count and its first and last time. The
// caller gives the times and writes the records. Internally locked: any thread may call it.
#ifndef RSAKEYD_EXCHANGE_RECORDS_H
#define RSAKEYD_EXCHANGE_RECORDS_H

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace rsakeyd {

class ExchangeRecords {
public:
    using Clock = std::chrono::steady_clock;
    using WallClock = std::chrono::system_clock;

    // `each` records a window of `window` written each; at most `groups` peer and outcome
    // pairs counted apart in a window, the rest together as "other peers".
    ExchangeRecords(std::size_t each, Clock::duration window, std::size_t groups);
    ExchangeRecords(const ExchangeRecords&) = delete;
    ExchangeRecords& operator=(const ExchangeRecords&) = delete;

    // An exchange of `peer` (as describePeer names it) ended with `outcome` at `now` (`wall`
    // on the wall clock): true when the caller writes its record as it is, false when it is
    // counted. A window that is over at `now` should have been taken (takeDue) first.
    bool note(const std::string& peer, const std::string& outcome, Clock::time_point now,
              WallClock::time_point wall);

    // The records of the counted exchanges once their window is over at `now` (all of them at
    // once with `all`, at stop); none otherwise. A new window begins with the next note.
    std::vector<std::string> take(Clock::time_point now, bool all);

    // Something is counted; its records are due at windowEnd().
    bool holding() const;
    Clock::time_point windowEnd() const;

private:
    struct Group {
        std::size_t count = 0;
        WallClock::time_point first;
        WallClock::time_point last;
    };

    const std::size_t m_each;
    const Clock::duration m_window;
    const std::size_t m_groups;
    mutable std::mutex m_lock;
    bool m_open = false;
    Clock::time_point m_start;
    std::size_t m_written = 0;
    std::map<std::pair<std::string, std::string>, Group> m_counted;  // by peer and outcome
};

// The peer as an exchange's record names it, without what differs between the exchanges of one
// holder: the pid of a Unix peer ("uid 1000 (alice) gid 1000 (alice)"), the port of a TLS peer
// ("127.0.0.1 subject CN=app1").
std::string peerHolder(const std::string& described);

}  // namespace rsakeyd

#endif  // RSAKEYD_EXCHANGE_RECORDS_H
