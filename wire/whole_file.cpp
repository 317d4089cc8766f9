#include "whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>

#include "wide_text.h"
#else
#include <unistd.h>
#endif

#include <openssl/crypto.h>

#include <cerrno>
#include <system_error>

namespace rsaapi_wire {
namespace {

// What differs between the systems: how a file is opened without waiting, read and closed.
#if defined(_WIN32)
// Windows has no FIFOs that open() reaches, and no O_NONBLOCK: a plain binary open, by the
// path's wide form, so that any name Windows has opens (the path is UTF-8). A folder, which
// Windows refuses to open as "permission denied", is told apart as such.
int openForReading(const std::string& path, bool& isFolder)
{
    std::wstring wide;
    if (!wideFromUtf8(path, wide)) {
        errno = EILSEQ;
        return -1;
    }
    const int fd = ::_wopen(wide.c_str(), _O_RDONLY | _O_BINARY);
    if (fd < 0 && errno == EACCES) {
        const int error = errno;
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        isFolder =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        errno = error;
    }
    return fd;
}
long readSome(int fd, char* bytes, std::size_t size)
{
    return ::_read(fd, bytes, static_cast<unsigned int>(size > 0x7fffffff ? 0x7fffffff : size));
}
void closeFile(int fd)
{
    ::_close(fd);
}
unsigned int permissionBits(const struct stat&)
{
    return 0;  // no such modes
}
#else
// Non-blocking, so that opening a FIFO without a writer returns at once; never the caller's
// terminal; not inherited by programs the process starts.
int openForReading(const std::string& path, bool& /*isFolder: fstat tells*/)
{
    return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}
long readSome(int fd, char* bytes, std::size_t size)
{
    return static_cast<long>(::read(fd, bytes, size));
}
void closeFile(int fd)
{
    ::close(fd);
}
unsigned int permissionBits(const struct stat& status)
{
    return static_cast<unsigned int>(status.st_mode & 07777);
}
#endif

// Closes the descriptor when it ends.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0) {
            closeFile(m_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

}  // namespace

WholeFile::WholeFile(const std::string& path, std::size_t maxBytes)
{
    errno = 0;
    bool isFolder = false;
    const Descriptor file(openForReading(path, isFolder));
    if (file.get() < 0 && isFolder) {
        m_status = FileReadStatus::notRegular;
        m_reason = "is not a regular file";
        return;
    }
    if (file.get() < 0) {
        const int error = errno;
        m_status = error == ENOENT || error == ENOTDIR ? FileReadStatus::missing
                   : error == EACCES || error == EPERM ? FileReadStatus::denied
                                                       : FileReadStatus::unreadable;
        m_reason = std::generic_category().message(error);
        return;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        m_reason = std::generic_category().message(errno);
        return;
    }
    m_mode = permissionBits(status);
    const std::string tooLarge = "larger than " + std::to_string(maxBytes) + " bytes";
    if (!S_ISREG(status.st_mode)) {
        m_status = FileReadStatus::notRegular;
        m_reason = "is not a regular file";
        return;
    }
    if (status.st_size < 0 || static_cast<unsigned long long>(status.st_size) > maxBytes) {
        m_status = FileReadStatus::tooLarge;
        m_reason = tooLarge;
        return;
    }
    // The size fstat gave and one byte more, so that a file that grew since is seen; the buffer
    // never grows, so no copy of the bytes is left behind unwiped.
    m_bytes.resize(static_cast<std::size_t>(status.st_size) + 1);
    while (m_size < m_bytes.size()) {
        const long got = readSome(file.get(), m_bytes.data() + m_size, m_bytes.size() - m_size);
        if (got > 0) {
            m_size += static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        m_status = FileReadStatus::unreadable;
        m_reason = std::generic_category().message(errno);
        return;
    }
    if (m_size == m_bytes.size()) {
        m_status = m_size > maxBytes ? FileReadStatus::tooLarge : FileReadStatus::unreadable;
        m_reason = m_size > maxBytes ? tooLarge : "changed while it was read";
        return;
    }
    m_status = FileReadStatus::ok;
}

WholeFile::~WholeFile()
{
    if (!m_bytes.empty()) {
        OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    }
}

}  // namespace rsaapi_wire
