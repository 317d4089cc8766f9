// Reading and writing file descriptors whole, for rsapw's standard streams and files. Every
// failure throws Failure with a one-line cause. Thread-safe as far as the descriptors are.
#ifndef RSAPW_FILE_IO_H
#define RSAPW_FILE_IO_H

#include <cstddef>
#include <string>

#include "secret.h"

namespace rsapw {

// Owns one open file descriptor and closes it when destroyed.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&&) = delete;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Closes the descriptor; false (errno set) if close reports an error.
    bool reset();

private:
    int m_fd;
};

// Whether `fd` is a terminal.
bool isTerminal(int fd);

// All bytes of `fd` up to its end. More than `limit` bytes is a failure; `what` names the
// source in the message ("standard input").
SecretBytes readAll(int fd, std::size_t limit, const std::string& what);

// The first line of `fd` without its line ending ("\n" or "\r\n"); reads no further than that
// line. False when `fd` ends before its first byte. A line over `limit` bytes is a failure.
bool readFirstLine(int fd, std::size_t limit, const std::string& what, SecretBytes& line);

// Writes all `size` bytes, resuming after partial writes and interruptions. `what` names the
// destination in the message ("standard output").
void writeAll(int fd, const char* data, std::size_t size, const std::string& what);

// The text of an errno value.
std::string errorText(int error);

}  // namespace rsapw

#endif  // RSAPW_FILE_IO_H
