#include "support/manager_sockets.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace rsaapi_test {

Descriptor::~Descriptor()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

int unixSocket(const std::string& path, int type, int backlog)
{
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, backlog) != 0)) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

NotifySocket::NotifySocket(const ScratchDir& dir)
    : m_path(dir.file("notify")), m_fd(unixSocket(m_path, SOCK_DGRAM))
{
}

std::string NotifySocket::next(std::chrono::milliseconds bound)
{
    pollfd wait{m_fd.get(), POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(bound.count())) != 1) {
        return std::string();
    }
    char message[4096];
    const ssize_t got = ::recv(m_fd.get(), message, sizeof message, 0);
    std::string text = got > 0 ? std::string(message, static_cast<std::size_t>(got)) : "";
    m_seen += text + "\n--\n";
    return text;
}

std::string NotifySocket::awaitMessage(const std::string& text, std::chrono::milliseconds bound)
{
    for (;;) {
        const std::string message = next(bound);
        if (message.empty() || message.find(text) != std::string::npos) {
            return message;
        }
    }
}

}  // namespace rsaapi_test
