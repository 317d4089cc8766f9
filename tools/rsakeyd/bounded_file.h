// A file the server reads whole (its key file, its TLS certificate, key and authority files),
// read so that no file can hold the event loop: opened without blocking (a FIFO or a device
// cannot stop open), accepted only when the opened descriptor is a regular file, and read into
// wiped memory with a bound. The caller checks the owner and mode on status(), the descriptor's
// own, so no file can be swapped in between check and read. One thread uses one BoundedFile.
#ifndef RSAKEYD_BOUNDED_FILE_H
#define RSAKEYD_BOUNDED_FILE_H

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "secret_bytes.h"

namespace rsakeyd {

class BoundedFile {
public:
    enum class Problem {
        none,
        unreadable,  // cannot be opened, looked at or read, or is not a regular file
        tooLarge,    // larger than the bound it was read with
    };

    // `what` names the file in the reasons: "key file", "TLS authority file".
    explicit BoundedFile(std::string what);
    ~BoundedFile();
    BoundedFile(const BoundedFile&) = delete;
    BoundedFile& operator=(const BoundedFile&) = delete;

    // Opens `path` (following links, as any path the operator gives) with O_NONBLOCK and looks at
    // what was opened. Problem::none when it is a regular file; otherwise the problem and
    // reason() say why.
    Problem open(const std::string& path);
    // The status of the opened file, after open() returned Problem::none.
    const struct stat& status() const { return m_status; }
    // The open file, for checks beyond its status (its access list); -1 before open().
    int descriptor() const { return m_fd; }

    // Reads the whole file into `bytes` (wiped when released) when it has at most `maxBytes`;
    // a larger one, or one that grew past the bound since open(), is Problem::tooLarge. Call
    // after open() returned Problem::none.
    Problem read(std::size_t maxBytes, SecretBytes& bytes);

    // After a problem: one line naming the file and what is wrong with it ("the TLS key file
    // 'x' is not a regular file"), and the cause alone ("it is not a regular file"), for a
    // line of the caller's own.
    const std::string& reason() const { return m_reason; }
    const std::string& cause() const { return m_cause; }

private:
    Problem refuse(Problem problem, std::string reason, std::string cause);

    std::string m_what;
    std::string m_shownPath;
    int m_fd = -1;
    struct stat m_status {};
    std::string m_reason;
    std::string m_cause;
};

}  // namespace rsakeyd

#endif  // RSAKEYD_BOUNDED_FILE_H
