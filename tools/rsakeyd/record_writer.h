// rsakeyd's records, for its operator: one line each on standard error, "[info] TEXT",
// "[warning] TEXT" or "[error] TEXT", after a local timestamp with its offset
// ("2025-01-07T10:11:12.345+01:00 [info] ...") unless standard error is the journal, which
// stamps the line itself and takes the severity from a "<6>" prefix instead. The text's control
// characters (and bytes that are not UTF-8) become '?', so that a record is always one line,
// whatever a peer or a file put into it. Records carry codes, ids, names and fixed texts, never
// key material. Every function is safe to call from any thread: a record is one write().
#ifndef RSAKEYD_RECORD_WRITER_H
#define RSAKEYD_RECORD_WRITER_H

#include <sys/types.h>

#include <chrono>
#include <string>

namespace rsakeyd {

enum class RecordSeverity { info, warning, error };

void recordInfo(const std::string& text);
void recordWarning(const std::string& text);
void recordError(const std::string& text);

// A user or a group as records name them: "uid 1000 (alice)", "gid 995 (rsaapi)"; the number
// alone when the system has no name for it. Names are looked up through the system's user
// database and kept for a minute.
std::string userText(uid_t uid);
std::string groupText(gid_t gid);
// A result code of the command channel, as the client's call returns it:
// "kNotAllowed (0xFFFF000A)"; "code 0x..." when it is none of the channel's.
std::string channelCodeText(unsigned long code);
// A code of rsakeyd's own (KeyFileProblem, TlsFilesProblem) with its meaning: "code 2 (too open)".
std::string ownCodeText(unsigned code, const char* meaning);

// A time as records give it: "2025-01-07T10:11:12.345+01:00", in local time.
std::string recordTimestamp(std::chrono::system_clock::time_point at);

// The parts of a record, for the writer and its tests. True when the descriptor `fd` is the
// journal's stream that `journalStream` ("DEVICE:INODE", the value of JOURNAL_STREAM) names.
bool isJournalStream(int fd, const char* journalStream);
// The whole line of a record, its newline included, as written at `at`; with `journal`, no
// timestamp and the journal's severity prefix.
std::string recordLine(RecordSeverity severity, const std::string& text, bool journal,
                       std::chrono::system_clock::time_point at);

}  // namespace rsakeyd

#endif  // RSAKEYD_RECORD_WRITER_H
