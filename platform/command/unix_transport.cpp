// Plain POSIX sockets rather than ACE's: ACE_LSOCK_Connector with a timeout reports success when
// the server's backlog is full and the socket was never connected, while a blocking connect with
// SO_SNDTIMEO waits for room in the backlog, bounded, as an exchange needs.
#include "unix_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace platform_command {
namespace {

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;  // a closed peer is an error, not SIGPIPE
#else
constexpr int kSendFlags = 0;
#endif

class UnixConnection : public Connection {
public:
    explicit UnixConnection(int fd) : m_fd(fd) {}
    ~UnixConnection() override { ::close(m_fd); }
    UnixConnection(const UnixConnection&) = delete;
    UnixConnection& operator=(const UnixConnection&) = delete;

    IoStatus sendAll(const char* bytes, std::size_t size, Deadline deadline) override
    {
        std::size_t sent = 0;
        while (sent < size) {
            const ssize_t n = ::send(m_fd, bytes + sent, size - sent, kSendFlags);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                const IoStatus ready = await(POLLOUT, deadline);
                if (ready != IoStatus::ok) {
                    return ready;
                }
                continue;
            }
            return IoStatus::closed;
        }
        return IoStatus::ok;
    }

    IoStatus receiveSome(char* bytes, std::size_t capacity, std::size_t& received,
                         Deadline deadline) override
    {
        received = 0;
        for (;;) {
            const ssize_t n = ::recv(m_fd, bytes, capacity, 0);
            if (n > 0) {
                received = static_cast<std::size_t>(n);
                return IoStatus::ok;
            }
            if (n == 0) {
                return IoStatus::closed;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                const IoStatus ready = await(POLLIN, deadline);
                if (ready != IoStatus::ok) {
                    return ready;
                }
                continue;
            }
            return IoStatus::closed;
        }
    }

private:
    // Waits for `events` before the deadline. A hang-up or error is left for the next call to see.
    IoStatus await(short events, Deadline deadline)
    {
        for (;;) {
            const long left = millisecondsLeft(deadline);
            if (left == 0) {
                return IoStatus::timedOut;
            }
            pollfd entry{m_fd, events, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(left > 60000 ? 60000 : left));
            if (ready > 0) {
                return IoStatus::ok;
            }
            if (ready < 0 && errno != EINTR) {
                return IoStatus::closed;
            }
        }
    }

    int m_fd;
};

}  // namespace

std::unique_ptr<Connection> connectUnixSocket(const std::string& path, Deadline deadline,
                                              IoStatus& status, std::string& failure)
{
    status = IoStatus::cannotConnect;
    const auto systemReason = [&failure] {
        failure = std::generic_category().message(errno);
        return nullptr;
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        failure = "not a socket path a Unix socket can have";
        return nullptr;
    }
    std::memcpy(address.sun_path, path.data(), path.size());

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return systemReason();
    }
    // Owns the descriptor from here on.
    auto connection = std::make_unique<UnixConnection>(fd);
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= Deadline::duration::zero()) {
            status = IoStatus::timedOut;
            failure = "no connection within the timeout";
            return nullptr;
        }
        // A blocking connect waits for room in the backlog up to the send timeout (a zero
        // timeout would mean forever, so it is at least a microsecond).
        const auto micros = std::chrono::ceil<std::chrono::microseconds>(left).count();
        timeval timeout{};
        timeout.tv_sec = static_cast<time_t>(micros / 1000000);
        timeout.tv_usec = static_cast<suseconds_t>(micros % 1000000);
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
            return systemReason();
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS) {
            status = IoStatus::timedOut;
            failure = "no connection within the timeout: the server's backlog stayed full";
            return nullptr;
        }
        return systemReason();
    }
    // From now on every wait is a poll against the deadline.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return systemReason();
    }
    status = IoStatus::ok;
    return connection;
}

}  // namespace platform_command
