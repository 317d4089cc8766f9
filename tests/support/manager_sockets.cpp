/*
 * Receives notification messages on a Unix datagram socket bound in the scratch folder. next()
 * waits for one message up to a bound, while drain() empties the queue without waiting; both
 * append to the transcript m_seen. fill() stuffs the same queue with filler messages, which
 * drain() counts but keeps out of the transcript.
 */
#include "support/manager_sockets.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rsaapi_test {

Descriptor::~Descriptor()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

namespace {

sockaddr_un unixAddress(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero is copied too, so `path` must be shorter than sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

}  // namespace

int unixSocket(const std::string& path, int type, int backlog)
{
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        return -1;
    }
    const sockaddr_un address = unixAddress(path);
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
    // Empty text stands alike for a timeout, a failed receive and an empty datagram;
    // awaitMessage() stops on it.
    std::string text = got > 0 ? std::string(message, static_cast<std::size_t>(got)) : "";
    m_seen += text + "\n--\n";
    return text;
}

std::string NotifySocket::awaitMessage(const std::string& text, std::chrono::milliseconds bound)
{
    for (;;) {
        // The bound starts afresh for each message; those passed over remain in m_seen.
        const std::string message = next(bound);
        if (message.empty() || message.find(text) != std::string::npos) {
            return message;
        }
    }
}

int NotifySocket::fill()
{
    const sockaddr_un address = unixAddress(m_path);
    int sent = 0;
    // A sender may hit its own buffer limit before the queue is full, so a new socket takes over
    // until one cannot send even once: senders placing 10, 5 and 0 messages give 15.
    for (int senders = 0; senders < kMaxFillers; ++senders) {
        m_fillers.push_back(
            std::make_unique<Descriptor>(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
        const int fd = m_fillers.back()->get();
        int taken = 0;
        while (fd >= 0 && taken < kMaxFillerMessages &&
               ::sendto(fd, "STATUS=filler", 13, MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr*>(&address), sizeof address) == 13) {
            ++taken;
        }
        if (fd < 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return -1;
        }
        if (taken == 0) {
            return sent;  // the queue itself is full, not a sender's buffer
        }
        sent += taken;
    }
    return -1;
}

int NotifySocket::drain()
{
    int count = 0;
    char message[4096];
    ssize_t got;
    // An empty datagram gives 0 and is counted too; the loop ends once recv() fails, as it does on
    // an empty queue.
    while ((got = ::recv(m_fd.get(), message, sizeof message, MSG_DONTWAIT)) >= 0) {
        const std::string text(message, static_cast<std::size_t>(got));
        if (text != "STATUS=filler") {
            m_seen += text + "\n--\n";
            m_drained.push_back(text);
        }
        ++count;
    }
    return count;
}

}  // namespace rsaapi_test
