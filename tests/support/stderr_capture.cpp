/*
 * Points descriptor 2 at a scratch file, keeps a duplicate of the old one and puts it back in the
 * destructor.
 */
#include "support/stderr_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace rsaapi_test {

StderrCapture::StderrCapture() : m_path(m_dir.file("stderr"))
{
    const int file = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The duplicate gets a number from 3 up, so it cannot land on a closed standard descriptor.
    m_saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    // The destructor does not run when a constructor throws, so this branch closes what was
    // opened.
    if (file < 0 || m_saved < 0 || ::dup2(file, STDERR_FILENO) < 0) {
        if (file >= 0) {
            ::close(file);
        }
        if (m_saved >= 0) {
            ::close(m_saved);
        }
        throw std::runtime_error("cannot send standard error to " + m_path);
    }
    ::close(file);
}

StderrCapture::~StderrCapture()
{
    ::dup2(m_saved, STDERR_FILENO);
    ::close(m_saved);
}

std::string StderrCapture::text() const
{
    // A separate open has its own offset, so reading does not move where the next write lands.
    std::ifstream in(m_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string StderrCapture::deviceAndInode() const
{
    struct stat status {};
    if (::fstat(STDERR_FILENO, &status) != 0) {
        return std::string();
    }
    return std::to_string(static_cast<unsigned long long>(status.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(status.st_ino));
}

}  // namespace rsaapi_test
