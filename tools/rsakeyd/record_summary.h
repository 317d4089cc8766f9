// Keeps a burst of records of one kind from filling the log: within each window the first few
// are written as they come, the rest only counted, by source and by reason, for one summary
// record at the window's end. The caller gives the time and writes the records; no clock, no
// log and no timer here. Single-threaded.
#ifndef RSAKEYD_RECORD_SUMMARY_H
#define RSAKEYD_RECORD_SUMMARY_H

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace rsakeyd {

class RecordSummary {
public:
    using Clock = std::chrono::steady_clock;

    // Records of the kind `what` ("TLS connections refused before their handshake"); `each` of
    // them a window are written each (0: all are counted).
    RecordSummary(std::string what, std::size_t each, Clock::duration window);

    // A record of this kind, from `source`, for `reason`, at `now`: true when the caller writes
    // it as it is, false when it is counted for the summary. Call takeDue(now) first, so that a
    // window that is over gives its summary before a new one begins.
    bool note(const std::string& source, const std::string& reason, Clock::time_point now);

    // The summary of the window, once it is over at `now` and held something back; empty
    // otherwise. A new window begins with the next note.
    std::string takeDue(Clock::time_point now);
    // The summary of what is held back, at once (at stop); empty when nothing is.
    std::string takeAll(Clock::time_point now);

    // Something is held back; its summary is due at windowEnd().
    bool holding() const { return m_held > 0; }
    Clock::time_point windowEnd() const { return m_start + m_window; }

private:
    std::string summary(Clock::time_point now) const;
    void reset();

    const std::string m_what;
    const std::size_t m_each;
    const Clock::duration m_window;
    bool m_open = false;  // a window has begun
    Clock::time_point m_start;
    std::size_t m_written = 0;
    std::size_t m_held = 0;
    std::map<std::string, std::size_t> m_bySource;  // at most kSummarySources, and "others"
    std::map<std::string, std::size_t> m_byReason;  // at most kSummaryReasons, and "others"
};

}  // namespace rsakeyd

#endif  // RSAKEYD_RECORD_SUMMARY_H
