/*
 * Sockets come in through take(), which turns the environment's variables into a list of owned
 * descriptors, each with a kind and a printable address; the holder closes whatever release() has
 * not given away. Notifications go out through send(), which treats states and status lines
 * differently. A state joins the queue m_held, flush() drains that queue through deliver(), and
 * scheduleRetry() arms a timer whose handle_timeout() drains again. A status line skips the queue
 * and is only counted when it cannot go. Retries need attach() first, and detach() has to come
 * while the reactor still exists.
 */
#include "service_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <ace/Reactor.h>
#include <ace/Time_Value.h>

#include <systemd/sd-daemon.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "keyd_limits.h"
#include "message_text.h"
#include "reactor_timer.h"
#include "record_writer.h"
#include "tcp_address.h"

namespace rsakeyd {
namespace {

// The socket's own address as a listener's name: unix:PATH (unix:@NAME for an abstract one),
// tls:ADDRESS:PORT.
std::string addressOf(int fd, HandedSocket::Kind kind)
{
    struct sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return kind == HandedSocket::Kind::unixStream ? "unix:?" : "tls:?";
    }
    if (kind == HandedSocket::Kind::unixStream) {
        const auto& local = reinterpret_cast<const sockaddr_un&>(address);
        const std::size_t offset = offsetof(sockaddr_un, sun_path);
        // The length getsockname() returns is the only sign of an unnamed socket: it then covers
        // no byte of sun_path, and reading sun_path[0] would tell nothing.
        const std::size_t size = length > offset ? length - offset : 0;
        if (size == 0) {
            return "unix:(unnamed)";
        }
        if (local.sun_path[0] == '\0') {
            // An abstract name may itself contain zero bytes, so its end comes from the length:
            // for @ab the size is 3, the leading zero and two characters.
            return "unix:@" + shown(std::string(local.sun_path + 1, size - 1));
        }
        // The length may count the terminating zero: /run/a gives a size of 7, and strnlen() cuts
        // it to 6 without reading past what the kernel filled in.
        return "unix:" + shown(std::string(local.sun_path, strnlen(local.sun_path, size)));
    }
    char host[INET6_ADDRSTRLEN] = "?";
    std::uint16_t port = 0;
    rsaapi_wire::HostKind hostKind = rsaapi_wire::HostKind::ipv4;
    if (address.ss_family == AF_INET6) {
        const auto& local = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &local.sin6_addr, host, sizeof host);
        port = ntohs(local.sin6_port);
        hostKind = rsaapi_wire::HostKind::ipv6;
    } else {
        const auto& local = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &local.sin_addr, host, sizeof host);
        port = ntohs(local.sin_port);
    }
    return "tls:" + rsaapi_wire::formatHostPort(host, hostKind, port);
}

// When LISTEN_PID names this process and LISTEN_FDS a number of descriptors: those of them, from
// SD_LISTEN_FDS_START on, that are not open, as "3, 4 and 5"; empty when every one is open or
// the variables say nothing of this process. Read before the variables are taken.
std::string missingDescriptors()
{
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    char* end = nullptr;
    errno = 0;
    const unsigned long owner = pid != nullptr ? std::strtoul(pid, &end, 10) : 0;
    // A value with no digits leaves end at its start, and trailing text leaves *end nonzero, so
    // "12x" is refused whole. Variables inherited from a parent name another process, and its
    // descriptors are no concern here.
    if (pid == nullptr || end == pid || *end != '\0' || errno != 0 ||
        owner != static_cast<unsigned long>(::getpid()) || fds == nullptr) {
        return std::string();
    }
    const unsigned long count = std::strtoul(fds, &end, 10);
    if (end == fds || *end != '\0' || errno != 0 || count > static_cast<unsigned long>(INT_MAX)) {
        return std::string();
    }
    std::vector<int> missing;
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + static_cast<int>(count); ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            missing.push_back(fd);
        }
    }
    std::string text;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        // The last number takes " and " and those between take a comma. With two missing, the
        // second is also the last, which gives "3 and 5".
        text += (i == 0                    ? ""
                 : i + 1 == missing.size() ? " and "
                                           : ", ") +
                std::to_string(missing[i]);
    }
    return text;
}

}  // namespace

HandedSockets::~HandedSockets()
{
    closeAll();
}

HandedSockets::HandedSockets(HandedSockets&& other) noexcept
    : m_sockets(std::move(other.m_sockets)), m_problem(std::move(other.m_problem))
{
    // The descriptors now belong to this object; an entry left in the other would be closed by its
    // destructor under the new owner.
    other.m_sockets.clear();
}

HandedSockets& HandedSockets::operator=(HandedSockets&& other) noexcept
{
    if (this != &other) {
        // The sockets held so far are closed first, since overwriting the vector would lose their
        // descriptors. The self-assignment test above keeps this from closing the very sockets to
        // be kept.
        closeAll();
        m_sockets = std::move(other.m_sockets);
        m_problem = std::move(other.m_problem);
        other.m_sockets.clear();
    }
    return *this;
}

void HandedSockets::closeAll()
{
    for (HandedSocket& socket : m_sockets) {
        if (socket.fd >= 0) {
            ::close(socket.fd);
            // The -1 marks an entry as no longer owned, as release() does too, so a second pass
            // cannot close a number that the process has since reused.
            socket.fd = -1;
        }
    }
}

HandedSockets HandedSockets::take()
{
    HandedSockets handed;
    const char* listed = std::getenv("LISTEN_FDS");
    // Copied, with the missing descriptors looked up next, because the libsystemd call below
    // unsets the variables and the error text still needs both.
    const std::string variable = listed != nullptr ? listed : "";
    const std::string missing = missingDescriptors();
    char** names = nullptr;
    // Also marks the descriptors close-on-exec and unsets the variables.
    const int count = ::sd_listen_fds_with_names(1, &names);
    if (count < 0 && !missing.empty()) {
        handed.m_problem = "the service manager names " + variable +
                           " sockets (LISTEN_FDS=" + variable + "), but descriptor" +
                           (missing.find(' ') == std::string::npos ? " " : "s ") + missing +
                           (missing.find(' ') == std::string::npos ? " is" : " are") + " not open";
        return handed;
    }
    if (count < 0) {
        handed.m_problem = "cannot take the sockets of the service manager: " + errnoText(-count);
        return handed;
    }
    for (int i = 0; i < count; ++i) {
        HandedSocket socket;
        socket.fd = SD_LISTEN_FDS_START + i;
        socket.name = names != nullptr && names[i] != nullptr ? names[i] : "unknown";
        // Both checks return a positive number for yes, 0 for no and a negative one for an error,
        // so an error counts as no match. The 1 asks for a listening socket; the null path and the
        // port 0 accept any address.
        if (::sd_is_socket_unix(socket.fd, SOCK_STREAM, 1, nullptr, 0) > 0) {
            socket.kind = HandedSocket::Kind::unixStream;
        } else if (::sd_is_socket_inet(socket.fd, AF_UNSPEC, SOCK_STREAM, 1, 0) > 0) {
            socket.kind = HandedSocket::Kind::tcpStream;
        } else if (handed.m_problem.empty()) {
            // Only the first misfit is reported. The loop goes on and stores the misfit as well,
            // so that every descriptor passed has an owner that closes it.
            handed.m_problem = "the service manager handed over descriptor " +
                               std::to_string(socket.fd) + " (" + quoted(socket.name) +
                               "), which is neither a listening Unix nor TCP stream socket";
        }
        socket.address = addressOf(socket.fd, socket.kind);
        handed.m_sockets.push_back(std::move(socket));
    }
    // The array and each of its strings were allocated for the caller; the names have been copied
    // into the sockets by now.
    if (names != nullptr) {
        for (int i = 0; i < count; ++i) {
            std::free(names[i]);
        }
        std::free(names);
    }
    return handed;
}

int HandedSockets::count(HandedSocket::Kind kind) const
{
    int found = 0;
    for (const HandedSocket& socket : m_sockets) {
        found += socket.kind == kind ? 1 : 0;
    }
    return found;
}

int HandedSockets::release(std::size_t index)
{
    const int fd = m_sockets.at(index).fd;
    // The entry stays in the list without its descriptor, so indexes and count() do not change as
    // sockets are released one by one. An index out of range throws.
    m_sockets.at(index).fd = -1;
    return fd;
}

namespace {

bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

TServiceNotifier::TServiceNotifier()
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    m_enabled = socket != nullptr && socket[0] != '\0';
    if (!m_enabled) {
        return;
    }
    const std::string path = socket;
    m_address.sun_family = AF_UNIX;
    // A path must leave room for its terminating zero, which the zeroed m_address already
    // supplies. The notifier stays enabled after a refusal, so the first message sent gets the
    // failure logged.
    if ((path[0] != '/' && path[0] != '@') || path.size() >= sizeof m_address.sun_path) {
        m_addressError = EINVAL;
        return;
    }
    std::memcpy(m_address.sun_path, path.data(), path.size());
    if (path[0] == '@') {
        m_address.sun_path[0] = '\0';  // an abstract name: its length, not a zero, ends it
    }
    // With sun_path at offset 2, /run/n takes 2 + 6 + 1 = 9 bytes with its zero, and @ab takes 2 +
    // 3 = 5; one more byte would become part of the abstract name.
    m_addressLength =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '/'));
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        m_addressError = errno;
    }
}

TServiceNotifier::~TServiceNotifier()
{
    detach();
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void TServiceNotifier::attach(ACE_Reactor* reactor)
{
    m_reactor = reactor;
    // States may have been held before there was a reactor; this arms the timer they still need.
    scheduleRetry();
}

void TServiceNotifier::detach()
{
    if (m_reactor != nullptr && m_retryTimer != -1) {
        // A timer left behind would call an object that may be gone. The last argument keeps ACE
        // from calling handle_close().
        m_reactor->cancel_timer(m_retryTimer, nullptr, 1);
    }
    m_retryTimer = -1;
    m_reactor = nullptr;
    flush();
    reportDrops();
}

void TServiceNotifier::ready(const std::string& status)
{
    send("READY=1\nSTATUS=" + status, Kind::state);
}

void TServiceNotifier::reloading(const std::string& status)
{
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole microseconds, the rest cut off: 12 s and 345678901 ns give 12345678.
    const unsigned long long micros = static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                                      static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
    send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(micros) + "\nSTATUS=" + status,
         Kind::state);
}

void TServiceNotifier::stopping(const std::string& status)
{
    send("STOPPING=1\nSTATUS=" + status, Kind::state);
}

void TServiceNotifier::status(const std::string& status)
{
    send("STATUS=" + status, Kind::status);
}

int TServiceNotifier::handle_timeout(const ACE_Time_Value&, const void*)
{
    // Cleared before scheduleRetry(), which would otherwise take the old id for a pending timer
    // and leave the held states without one.
    m_retryTimer = -1;  // a timer that fired is gone
    flush();
    scheduleRetry();
    return 0;
}

void TServiceNotifier::send(std::string message, Kind kind)
{
    if (!m_enabled) {
        return;
    }
    if (kind == Kind::status) {
        // Behind a held state, or not taken: dropped. The next state carries a status again.
        if (!flush() || !deliver(message)) {
            ++m_dropped;
        }
        return;
    }
    // A reload the manager never heard of, begun and ended, gives way to the one that begins:
    // at most a READY=1, a RELOADING=1 and a READY=1 are held, and a STOPPING=1 after them.
    if (startsWith(message, "RELOADING=1") && m_held.size() >= 2 &&
        startsWith(m_held.back(), "READY=1") &&
        startsWith(m_held[m_held.size() - 2], "RELOADING=1")) {
        // With READY, RELOADING, READY held, a new RELOADING drops the last two and leaves READY,
        // RELOADING; the READY that follows makes three again. However many reloads come while the
        // manager is stuck, the queue does not grow with them.
        m_held.pop_back();
        m_held.pop_back();
    }
    // Queued even when it could go at once, so that it leaves after any older state.
    m_held.push_back(std::move(message));
    flush();
    scheduleRetry();
}

bool TServiceNotifier::flush()
{
    while (!m_held.empty()) {
        if (!deliver(m_held.front())) {
            return false;
        }
        // Removed only once deliver() is done with it. An undeliverable message counts as done
        // too, or it would block the states behind it.
        m_held.pop_front();
    }
    return true;
}

bool TServiceNotifier::deliver(const std::string& message)
{
    int error = m_addressError;
    if (error == 0 &&
        ::sendto(m_fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&m_address), m_addressLength) >= 0) {
        reportDrops();  // the manager takes notifications again: the burst is over
        return true;
    }
    // With an address error sendto() was not called, and errno would be left over from something
    // else.
    error = error != 0 ? error : errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == ENOMEM ||
        error == EINTR) {
        return false;  // its queue is full, for now
    }
    if (!m_failureLogged) {
        m_failureLogged = true;
        recordError("cannot notify the service manager: " + errnoText(error) +
                    "; the server serves all the same");
    }
    return true;  // nothing to try again
}

void TServiceNotifier::scheduleRetry()
{
    // One pending timer serves the whole queue, so a state added meanwhile arms no second one.
    if (m_reactor == nullptr || m_held.empty() || m_retryTimer != -1) {
        return;
    }
    m_retryTimer =
        scheduleAfter(*m_reactor, this, std::chrono::milliseconds(kNotifyRetryMilliseconds));
}

void TServiceNotifier::reportDrops()
{
    // Each successful delivery comes through here, mostly with nothing to report; resetting the
    // count below starts the next burst at zero.
    if (m_dropped == 0) {
        return;
    }
    recordWarning(
        "the service manager's notification queue was full: " + std::to_string(m_dropped) +
        (m_dropped == 1 ? " status line was" : " status lines were") + " dropped");
    m_dropped = 0;
}

}  // namespace rsakeyd
