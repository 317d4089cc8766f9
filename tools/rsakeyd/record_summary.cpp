/*
 * Limits how many records of one kind are written in a window and condenses the rest into one
 * line. note() opens a window, lets the first records through and tallies the others in two
 * bounded maps; takeDue() or takeAll() turns the tallies into text and clears them. The window's
 * state lives only between those calls, so the text must be built before the reset.
 */
#include "record_summary.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "keyd_limits.h"

namespace rsakeyd {
namespace {

constexpr const char* kOthers = "others";

// Counts one for `key`, or for "others" once `most` keys are counted.
void count(std::map<std::string, std::size_t>& counts, const std::string& key, std::size_t most)
{
    const auto found = counts.find(key);
    if (found != counts.end()) {
        ++found->second;
    } else if (counts.size() < most) {
        counts.emplace(key, 1);
    } else {
        // This entry comes on top of `most`, so a map holds at most `most` + 1 keys however many
        // sources appear. Keys already counted keep their own count.
        ++counts[kOthers];
    }
}

// The counts, most first; "others" last whatever its count.
std::vector<std::pair<std::string, std::size_t>> ranked(
    const std::map<std::string, std::size_t>& counts)
{
    std::vector<std::pair<std::string, std::size_t>> items(counts.begin(), counts.end());
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        const bool aOthers = a.first == kOthers;
        const bool bOthers = b.first == kOthers;
        // When just one of the two is "others", the other one goes first. Counts of others 9, a 2,
        // b 5 give b, a, others; equal counts stay in key order.
        return aOthers != bOthers ? bOthers : a.second > b.second;
    });
    return items;
}

}  // namespace

RecordSummary::RecordSummary(std::string what, std::size_t each, Clock::duration window)
    : m_what(std::move(what)), m_each(each), m_window(window)
{
}

bool RecordSummary::note(const std::string& source, const std::string& reason,
                         Clock::time_point now)
{
    // An expired window that still holds records is not restarted here, as that would drop their
    // counts; it goes on until takeDue or takeAll empties it.
    if (!m_open || (now >= windowEnd() && m_held == 0)) {
        reset();
        m_open = true;
        m_start = now;
    }
    if (m_written < m_each) {
        ++m_written;
        return true;
    }
    ++m_held;
    count(m_bySource, source.empty() ? std::string("?") : source, kSummarySources);
    count(m_byReason, reason, kSummaryReasons);
    return false;
}

std::string RecordSummary::takeDue(Clock::time_point now)
{
    if (!m_open || now < windowEnd()) {
        return std::string();
    }
    // A window that held nothing back ends silently, but is still reset.
    std::string text = m_held > 0 ? summary(now) : std::string();
    reset();
    return text;
}

std::string RecordSummary::takeAll(Clock::time_point now)
{
    std::string text = m_held > 0 ? summary(now) : std::string();
    reset();
    return text;
}

std::string RecordSummary::summary(Clock::time_point now) const
{
    // Whole tenths of a second, rounded down: 12345 ms gives 123, printed as "12.3". The time runs
    // to `now`, so a late call shows more than the window's length.
    const auto tenths =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - m_start).count() / 100;
    char seconds[32];
    (void)std::snprintf(seconds, sizeof seconds, "%lld.%lld", static_cast<long long>(tenths / 10),
                        static_cast<long long>(tenths % 10));
    std::string text = "summary: " + std::to_string(m_held) + " more " + m_what + " in the last " +
                       seconds + " s (";
    bool first = true;
    for (const auto& [reason, times] : ranked(m_byReason)) {
        text += (first ? "" : "; ") + reason + ": " + std::to_string(times);
        first = false;
    }
    text += "); most from ";
    std::size_t named = 0;
    for (const auto& [source, times] : ranked(m_bySource)) {
        // Checked before an entry is added, so the dots appear only when at least one more is left
        // out.
        if (named == kSummaryNamedSources) {
            text += ", ...";
            break;
        }
        text += (named == 0 ? "" : ", ") + source + " (" + std::to_string(times) + ")";
        ++named;
    }
    return text;
}

void RecordSummary::reset()
{
    m_open = false;
    m_written = 0;
    m_held = 0;
    m_bySource.clear();
    m_byReason.clear();
}

}  // namespace rsakeyd
