/*
 * Moves bytes between raw descriptors and memory, repeating calls that a signal interrupts and
 * turning other system errors into a thrown Failure. readAll gathers a whole stream under a byte
 * limit, readFirstLine stops at the first line ending, and writeAll loops until nothing is left;
 * errorText supplies the system's reason for their messages.
 */
#include "file_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "failure.h"

namespace rsapw {
namespace {

constexpr std::size_t kChunkBytes = 4096;

std::string tooLarge(const std::string& what, std::size_t limit)
{
    return what + " holds more than " + std::to_string(limit) + " bytes";
}

}  // namespace

bool UniqueFd::reset()
{
    bool closed = true;
    if (m_fd >= 0) {
        // Linux releases the descriptor even when close reports an error: never retried.
        closed = ::close(m_fd) == 0;
        // Makes a second reset, such as the destructor's, do nothing and return true.
        m_fd = -1;
    }
    return closed;
}

bool isTerminal(int fd)
{
    return ::isatty(fd) == 1;
}

std::string errorText(int error)
{
    char buffer[256];
    // The GNU strerror_r returns its text, which may or may not be in `buffer`.
    return ::strerror_r(error, buffer, sizeof buffer);
}

SecretBytes readAll(int fd, std::size_t limit, const std::string& what)
{
    SecretBytes bytes;
    char chunk[kChunkBytes];
    for (;;) {
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Saved first, because wiping and building the message may change errno.
            const int error = errno;
            wipe(chunk, sizeof chunk);
            throw Failure("cannot read " + what + ": " + errorText(error));
        }
        if (count == 0) {
            break;
        }
        // bytes never holds more than limit, so the subtraction cannot wrap. With a limit of 10
        // and 8 bytes held, 2 more pass and 3 more fail.
        if (static_cast<std::size_t>(count) > limit - bytes.size()) {
            wipe(chunk, sizeof chunk);
            throw Failure(tooLarge(what, limit));
        }
        bytes.insert(bytes.end(), chunk, chunk + count);
    }
    wipe(chunk, sizeof chunk);
    return bytes;
}

bool readFirstLine(int fd, std::size_t limit, const std::string& what, SecretBytes& line)
{
    SecretBytes bytes;
    bool any = false;
    // One byte at a time, so that nothing after the line is taken from a shared input.
    for (;;) {
        char c = 0;
        const ssize_t count = ::read(fd, &c, 1);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw Failure("cannot read " + what + ": " + errorText(errno));
        }
        if (count == 0) {
            break;
        }
        any = true;
        if (c == '\n') {
            break;
        }
        // A line of exactly limit bytes passes, as only a further byte gets here. A '\r' counts
        // towards the limit although it is dropped below.
        if (bytes.size() == limit) {
            wipe(&c, 1);
            throw Failure("the first line of " + what + " is longer than " + std::to_string(limit) +
                          " bytes");
        }
        bytes.push_back(c);
        wipe(&c, 1);
    }
    if (!bytes.empty() && bytes.back() == '\r') {
        bytes.pop_back();
    }
    // The caller's line changes only on success; an empty first line gives true with no bytes.
    line.swap(bytes);
    return any;
}

void writeAll(int fd, const char* data, std::size_t size, const std::string& what)
{
    while (size > 0) {
        const ssize_t count = ::write(fd, data, size);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw Failure("cannot write to " + what + ": " + errorText(errno));
        }
        // If 4 of 10 bytes were taken, the next turn writes the remaining 6.
        data += count;
        size -= static_cast<std::size_t>(count);
    }
}

}  // namespace rsapw
