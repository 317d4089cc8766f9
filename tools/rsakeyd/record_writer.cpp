// Beside the writer: one cache of names for users and one for groups, each under its own mutex,
// at most 1024 names (emptied when full), each looked up again after a minute, with a lookup
// buffer grown as the user database asks up to 1 MiB.
#include "record_writer.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "channel_code_name.h"

namespace rsakeyd {
namespace {

// How long a name looked up stays, and how many are kept: an operator who renames a user sees
// the new name within a minute, and a peer never waits on the user database twice a minute.
constexpr auto kNameLifetime = std::chrono::minutes(1);
constexpr std::size_t kMostNames = 1024;
// Buffer sizes of one user database lookup, first try and most.
constexpr std::size_t kFirstLookupBytes = 1024;
constexpr std::size_t kMostLookupBytes = 1024 * 1024;

// The names of one kind of id, looked up at most once a lifetime. Safe from any thread.
class NameCache {
public:
    using Lookup = bool (*)(unsigned id, std::vector<char>& buffer, std::string& name, int& error);

    explicit NameCache(Lookup lookup) : m_lookup(lookup) {}

    // The name of `id`, or empty when it has none.
    std::string nameOf(unsigned id)
    {
        const auto now = std::chrono::steady_clock::now();
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            const auto found = m_names.find(id);
            if (found != m_names.end() && now - found->second.at < kNameLifetime) {
                return found->second.name;
            }
        }
        std::string name;
        std::vector<char> buffer(kFirstLookupBytes);
        int error = 0;
        while (!m_lookup(id, buffer, name, error) && error == ERANGE &&
               buffer.size() < kMostLookupBytes) {
            buffer.resize(buffer.size() * 4);
        }
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_names.size() >= kMostNames) {
            m_names.clear();
        }
        m_names[id] = Entry{name, now};
        return name;
    }

private:
    struct Entry {
        std::string name;
        std::chrono::steady_clock::time_point at;
    };

    const Lookup m_lookup;
    std::mutex m_mutex;
    std::map<unsigned, Entry> m_names;
};

bool lookUpUser(unsigned id, std::vector<char>& buffer, std::string& name, int& error)
{
    struct passwd entry {};
    struct passwd* found = nullptr;
    error = ::getpwuid_r(static_cast<uid_t>(id), &entry, buffer.data(), buffer.size(), &found);
    if (error != 0 || found == nullptr) {
        return false;
    }
    name = found->pw_name;
    return true;
}

bool lookUpGroup(unsigned id, std::vector<char>& buffer, std::string& name, int& error)
{
    struct group entry {};
    struct group* found = nullptr;
    error = ::getgrgid_r(static_cast<gid_t>(id), &entry, buffer.data(), buffer.size(), &found);
    if (error != 0 || found == nullptr) {
        return false;
    }
    name = found->gr_name;
    return true;
}

std::string idText(const char* kind, unsigned id, NameCache& names)
{
    const std::string name = names.nameOf(id);
    std::string text = std::string(kind) + " " + std::to_string(id);
    return name.empty() ? text : text + " (" + name + ")";
}

// The length of the UTF-8 sequence at `at` that encodes a printable character; 0 when the
// byte there starts none (a control character, C1 ones included, or bytes that are not UTF-8).
std::size_t printableSequence(const std::string& text, std::size_t at)
{
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    if (first < 0x80) {
        return first >= 0x20 && first != 0x7f ? 1 : 0;
    }
    std::size_t length = 0;
    unsigned long point = 0;
    if ((first & 0xe0) == 0xc0) {
        length = 2;
        point = first & 0x1f;
    } else if ((first & 0xf0) == 0xe0) {
        length = 3;
        point = first & 0x0f;
    } else if ((first & 0xf8) == 0xf0) {
        length = 4;
        point = first & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) {
            return 0;
        }
        point = (point << 6) | (byte(at + i) & 0x3f);
    }
    static const unsigned long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool valid =
        point >= kLeast[length] && point <= 0x10ffff && !(point >= 0xd800 && point <= 0xdfff);
    const bool control = point >= 0x80 && point <= 0x9f;
    return valid && !control ? length : 0;
}

std::string oneLine(const std::string& text)
{
    std::string line;
    line.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = printableSequence(text, at);
        if (length == 0) {
            line += '?';
            ++at;
        } else {
            line.append(text, at, length);
            at += length;
        }
    }
    return line;
}

}  // namespace

std::string recordTimestamp(std::chrono::system_clock::time_point at)
{
    const auto since = at.time_since_epoch();
    const std::time_t seconds =
        static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    const long millis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000);
    struct tm local {};
    if (::localtime_r(&seconds, &local) == nullptr) {
        return "?";
    }
    char date[32];
    char offset[8];
    if (std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local) == 0 ||
        std::strftime(offset, sizeof offset, "%z", &local) != 5) {
        return "?";
    }
    char text[48];
    (void)std::snprintf(text, sizeof text, "%s.%03ld%.3s:%.2s", date, millis < 0 ? 0 : millis,
                        offset, offset + 3);
    return text;
}

namespace {

// Reads the decimal number that `text` starts with (digits only); returns what follows it, or
// null when there is no number there or it does not fit.
const char* decimal(const char* text, unsigned long long& number)
{
    number = 0;
    const char* at = text;
    for (; *at >= '0' && *at <= '9'; ++at) {
        const unsigned digit = static_cast<unsigned>(*at - '0');
        if (number > (std::numeric_limits<unsigned long long>::max() - digit) / 10) {
            return nullptr;
        }
        number = number * 10 + digit;
    }
    return at == text ? nullptr : at;
}

void record(RecordSeverity severity, const std::string& text)
{
    const bool journal = isJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
    const std::string line = recordLine(severity, text, journal, std::chrono::system_clock::now());
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t put = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return;  // nowhere to write: the record is lost, the server goes on
        }
        written += static_cast<std::size_t>(put);
    }
}

}  // namespace

void recordInfo(const std::string& text)
{
    record(RecordSeverity::info, text);
}

void recordWarning(const std::string& text)
{
    record(RecordSeverity::warning, text);
}

void recordError(const std::string& text)
{
    record(RecordSeverity::error, text);
}

std::string userText(uid_t uid)
{
    static NameCache users(lookUpUser);
    return idText("uid", static_cast<unsigned>(uid), users);
}

std::string groupText(gid_t gid)
{
    static NameCache groups(lookUpGroup);
    return idText("gid", static_cast<unsigned>(gid), groups);
}

std::string channelCodeText(unsigned long code)
{
    char number[32];
    (void)std::snprintf(number, sizeof number, "0x%08lX", code);
    const char* name = channelCodeName(code);
    return name != nullptr ? std::string(name) + " (" + number + ")"
                           : "code " + std::string(number);
}

std::string ownCodeText(unsigned code, const char* meaning)
{
    return "code " + std::to_string(code) + " (" + meaning + ")";
}

bool isJournalStream(int fd, const char* journalStream)
{
    if (journalStream == nullptr) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    const char* rest = decimal(journalStream, device);
    if (rest == nullptr || *rest != ':' || (rest = decimal(rest + 1, inode)) == nullptr ||
        *rest != '\0') {
        return false;
    }
    struct stat status {};
    return ::fstat(fd, &status) == 0 && static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
}

std::string recordLine(RecordSeverity severity, const std::string& text, bool journal,
                       std::chrono::system_clock::time_point at)
{
    // The journal's prefixes are syslog's priorities: 6 information, 4 warning, 3 error.
    const char* word = "info";
    const char* priority = "<6>";
    if (severity == RecordSeverity::warning) {
        word = "warning";
        priority = "<4>";
    } else if (severity == RecordSeverity::error) {
        word = "error";
        priority = "<3>";
    }
    const std::string start = journal ? std::string(priority) : recordTimestamp(at) + " ";
    return start + "[" + word + "] " + oneLine(text) + "\n";
}

}  // namespace rsakeyd
