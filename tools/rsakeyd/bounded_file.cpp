/*
 * Opens a path, checks what the descriptor refers to, and copies its content into a SecretBytes
 * within a bound. open() has to succeed before read(), which relies on the descriptor and the size
 * stored there. Failures pass through refuse(), which keeps the texts for the caller and hands the
 * problem code back. The descriptor stays open until the next open() or the destructor, so later
 * checks concern the same file.
 */
#include "bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "message_text.h"

namespace rsakeyd {

BoundedFile::BoundedFile(std::string what) : m_what(std::move(what))
{
}

BoundedFile::~BoundedFile()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

BoundedFile::Problem BoundedFile::refuse(Problem problem, std::string reason, std::string cause)
{
    m_reason = std::move(reason);
    m_cause = std::move(cause);
    return problem;
}

BoundedFile::Problem BoundedFile::open(const std::string& path)
{
    m_shownPath = quoted(path);
    // A reused object gives up its former file first; m_fd is then overwritten even when the new
    // open fails, so nothing is closed twice.
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    // Non-blocking: opening a FIFO for reading waits for a writer otherwise, and a device may
    // wait for anything. Once the descriptor is known to be a regular file, reads never wait.
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (m_fd < 0) {
        // Taken before the message is built, as building strings may change errno.
        const std::string error = errnoText(errno);
        return refuse(Problem::unreadable,
                      "cannot open the " + m_what + " " + m_shownPath + ": " + error, error);
    }
    if (::fstat(m_fd, &m_status) != 0) {
        const std::string error = errnoText(errno);
        return refuse(Problem::unreadable,
                      "cannot read the " + m_what + " " + m_shownPath + ": " + error, error);
    }
    if (!S_ISREG(m_status.st_mode)) {
        return refuse(Problem::unreadable,
                      "the " + m_what + " " + m_shownPath + " is not a regular file",
                      "it is not a regular file");
    }
    return Problem::none;
}

BoundedFile::Problem BoundedFile::read(std::size_t maxBytes, SecretBytes& bytes)
{
    const std::string tooLarge = "larger than " + std::to_string(maxBytes) + " bytes";
    if (m_status.st_size < 0 || static_cast<std::size_t>(m_status.st_size) > maxBytes) {
        return refuse(Problem::tooLarge, "the " + m_what + " " + m_shownPath + " is " + tooLarge,
                      "it is " + tooLarge);
    }
    // One byte more than the bound shows a file that grew since open().
    SecretBytes buffer(maxBytes + 1);
    std::size_t filled = 0;
    // One read may return less than asked, so only a full buffer or the end of the file stops the
    // loop. With a bound of 100 the buffer holds 101: a file of 100 bytes ends at 100 and passes,
    // while one that has grown fills all 101 and is refused.
    while (filled < buffer.size()) {
        const ssize_t got = ::read(m_fd, buffer.data() + filled, buffer.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const std::string error = errnoText(errno);
            return refuse(Problem::unreadable,
                          "cannot read the " + m_what + " " + m_shownPath + ": " + error, error);
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    if (filled > maxBytes) {
        return refuse(Problem::tooLarge, "the " + m_what + " " + m_shownPath + " is " + tooLarge,
                      "it is " + tooLarge);
    }
    buffer.shrink(filled);
    // The caller's buffer is replaced only on success; after a problem it is as it was.
    bytes = std::move(buffer);
    return Problem::none;
}

}  // namespace rsakeyd
