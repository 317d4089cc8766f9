/*
 * Wraps the system's stream sockets in one set of small functions, written once for Winsock and
 * once for POSIX, with the TCP connect loop on top shared by both. A connection goes through
 * openStreamSocket, startConnect, a wait for writable, connectResult and sendWithoutDelay, in that
 * order. Sockets are non-blocking, so sendSome and receiveSome return at once, and waitForSocket
 * is where a caller spends its time until the deadline. Failures travel as the system's own error
 * numbers, which must be read before another system call replaces them.
 */
#include "system_socket.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <system_error>

namespace platform_command {

namespace {

// Waits of more than this are made in steps, so that a long timeout needs no wide integer.
constexpr long kLongestWaitMilliseconds = 60000;

}  // namespace

#if defined(_WIN32)

// Winsock, started once for the process on first use and kept: a library cannot know when the
// last of its callers' sockets is gone, and WSAStartup may not be called from DllMain.
bool startSockets(int& error)
{
    // The static's initializer runs once even when several threads arrive together, and later
    // calls get the stored result, so a failed start is reported again and not retried. WSAStartup
    // returns its error directly; WSAGetLastError cannot be relied on before it has succeeded.
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    error = started;
    return started == 0;
}

SocketHandle openStreamSocket(int family, int& error)
{
    if (!startSockets(error)) {
        return kNoSocket;
    }
    // Refusing inheritance at creation leaves no moment in which a child process started by
    // another thread could receive the handle.
    const SocketHandle made = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                         WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (made == INVALID_SOCKET) {
        error = WSAGetLastError();
        return kNoSocket;
    }
    u_long nonBlocking = 1;
    if (ioctlsocket(made, FIONBIO, &nonBlocking) != 0) {
        // Read before closesocket, which may replace the thread's last error.
        error = WSAGetLastError();
        closesocket(made);
        return kNoSocket;
    }
    return made;
}

void closeSocket(SocketHandle socket)
{
    if (socket != kNoSocket) {
        closesocket(socket);
    }
}

int lastSocketError()
{
    return WSAGetLastError();
}

std::string socketErrorText(int error)
{
    return std::system_category().message(error);
}

bool startConnect(SocketHandle socket, const sockaddr* address, int length, int& error)
{
    if (::connect(socket, address, length) == 0) {
        error = 0;
        return true;
    }
    // The error stays nonzero while the connect is under way; connectTcp tells that case from an
    // immediate connection by it.
    error = WSAGetLastError();
    // A non-blocking connect under way reports WSAEWOULDBLOCK.
    return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS;
}

int connectResult(SocketHandle socket)
{
    int error = 0;
    int length = sizeof error;
    // Reading SO_ERROR also resets it, so the result of an attempt is to be read once and kept.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
        return WSAGetLastError();
    }
    return error;
}

IoStatus waitForSocket(SocketHandle socket, SocketWait wait, Deadline deadline)
{
    // select, not WSAPoll: before Windows 10 2004, WSAPoll never reports a failed connect. A
    // failed connect shows in the exception set.
    for (;;) {
        // The time left is worked out anew on each pass, so neither an interruption nor a finished
        // step extends the deadline.
        const long left = millisecondsLeft(deadline);
        if (left == 0) {
            return IoStatus::timedOut;
        }
        const long step = left > kLongestWaitMilliseconds ? kLongestWaitMilliseconds : left;
        // select overwrites both sets with its answer, so they are filled again for each step.
        fd_set ready;
        fd_set failed;
        FD_ZERO(&ready);
        FD_ZERO(&failed);
        FD_SET(socket, &ready);
        FD_SET(socket, &failed);
        // Whole seconds and the remaining microseconds: a step of 1500 ms becomes 1 s and 500000
        // us.
        timeval timeout{static_cast<long>(step / 1000), static_cast<long>((step % 1000) * 1000)};
        const int count =
            select(0, wait == SocketWait::readable ? &ready : nullptr,
                   wait == SocketWait::writable ? &ready : nullptr, &failed, &timeout);
        if (count > 0) {
            return IoStatus::ok;
        }
        // A count of 0 means only that this step ran out, so the loop goes on and the deadline
        // check decides whether time is up.
        if (count == SOCKET_ERROR && WSAGetLastError() != WSAEINTR) {
            return IoStatus::closed;
        }
    }
}

long sendSome(SocketHandle socket, const char* bytes, std::size_t size, bool& wouldBlock)
{
    // Windows raises no signal for a connection the peer has closed.
    const int chunk = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
    for (;;) {
        const int sent = ::send(socket, bytes, chunk, 0);
        if (sent != SOCKET_ERROR) {
            wouldBlock = false;
            return sent;
        }
        const int error = WSAGetLastError();
        if (error == WSAEINTR) {
            continue;
        }
        wouldBlock = error == WSAEWOULDBLOCK;
        return -1;
    }
}

long receiveSome(SocketHandle socket, char* bytes, std::size_t size, bool& wouldBlock)
{
    // recv takes an int length, so a larger size is cut to the largest int; the caller learns from
    // the count how much arrived.
    const int chunk = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
    for (;;) {
        const int got = ::recv(socket, bytes, chunk, 0);
        if (got != SOCKET_ERROR) {
            wouldBlock = false;
            return got;
        }
        const int error = WSAGetLastError();
        if (error == WSAEINTR) {
            continue;
        }
        wouldBlock = error == WSAEWOULDBLOCK;
        return -1;
    }
}

void sendWithoutDelay(SocketHandle socket)
{
    const BOOL on = TRUE;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

int connectionRefusedError()
{
    return WSAECONNREFUSED;
}

#else  // POSIX

bool startSockets(int& error)
{
    error = 0;
    return true;
}

SocketHandle openStreamSocket(int family, int& error)
{
    // Both flags take effect with the creation itself, so a fork and exec on another thread cannot
    // slip in before close-on-exec is set.
    const int made = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (made < 0) {
        error = errno;
        return kNoSocket;
    }
    return made;
}

void closeSocket(SocketHandle socket)
{
    if (socket != kNoSocket) {
        ::close(socket);
    }
}

int lastSocketError()
{
    return errno;
}

std::string socketErrorText(int error)
{
    return std::generic_category().message(error);
}

bool startConnect(SocketHandle socket, const sockaddr* address, int length, int& error)
{
    if (::connect(socket, address, static_cast<socklen_t>(length)) == 0) {
        error = 0;
        return true;
    }
    error = errno;
    // A connect interrupted by a signal carries on in the background, so EINTR is waited out like
    // EINPROGRESS; a second connect call would not restart it.
    return error == EINPROGRESS || error == EINTR;
}

int connectResult(SocketHandle socket)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        // A failure here must not come back as 0, which the caller reads as connected.
        return errno != 0 ? errno : ECONNREFUSED;
    }
    return error;
}

IoStatus waitForSocket(SocketHandle socket, SocketWait wait, Deadline deadline)
{
    for (;;) {
        const long left = millisecondsLeft(deadline);
        if (left == 0) {
            return IoStatus::timedOut;
        }
        // poll reports errors and hang-ups without being asked, so a failed connect ends the wait
        // too.
        pollfd entry{socket, static_cast<short>(wait == SocketWait::readable ? POLLIN : POLLOUT),
                     0};
        // The cap makes the cast to int fit: with 150000 ms left, the waits are 60000, 60000 and
        // at most 30000.
        const int ready = ::poll(
            &entry, 1,
            static_cast<int>(left > kLongestWaitMilliseconds ? kLongestWaitMilliseconds : left));
        if (ready > 0) {
            return IoStatus::ok;
        }
        if (ready < 0 && errno != EINTR) {
            return IoStatus::closed;
        }
    }
}

long sendSome(SocketHandle socket, const char* bytes, std::size_t size, bool& wouldBlock)
{
    for (;;) {
        // MSG_NOSIGNAL: a server that has gone raises no SIGPIPE in the calling process.
        const ssize_t sent = ::send(socket, bytes, size, MSG_NOSIGNAL);
        if (sent >= 0) {
            wouldBlock = false;
            return static_cast<long>(sent);
        }
        if (errno == EINTR) {
            continue;
        }
        // POSIX lets the two codes differ, so both are tested. For other errors errno is left as
        // send set it, for lastSocketError to read.
        wouldBlock = errno == EAGAIN || errno == EWOULDBLOCK;
        return -1;
    }
}

long receiveSome(SocketHandle socket, char* bytes, std::size_t size, bool& wouldBlock)
{
    for (;;) {
        const ssize_t got = ::recv(socket, bytes, size, 0);
        // 0 is the end of the stream and not a reason to wait, so it returns with wouldBlock
        // false.
        if (got >= 0) {
            wouldBlock = false;
            return static_cast<long>(got);
        }
        if (errno == EINTR) {
            continue;
        }
        wouldBlock = errno == EAGAIN || errno == EWOULDBLOCK;
        return -1;
    }
}

void sendWithoutDelay(SocketHandle socket)
{
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int connectionRefusedError()
{
    return ECONNREFUSED;
}

#endif

SocketHandle connectTcp(const std::vector<SocketAddress>& addresses, Deadline deadline,
                        IoStatus& status, int& error)
{
    int lastError = connectionRefusedError();
    for (const SocketAddress& address : addresses) {
        int attempt = 0;
        // The holder closes the socket on each way out of this pass except the release at the end.
        Socket socket(openStreamSocket(address.address.ss_family, attempt));
        if (socket.get() == kNoSocket) {
            lastError = attempt;
            continue;
        }
        // Three outcomes: true with 0 is connected already and skips the wait; true with a nonzero
        // error is under way; false leaves its error for the check below.
        if (startConnect(socket.get(), reinterpret_cast<const sockaddr*>(&address.address),
                         static_cast<int>(address.length), attempt) &&
            attempt != 0) {
            // The connection goes on in the background: it is made once the socket is writable.
            const IoStatus ready = waitForSocket(socket.get(), SocketWait::writable, deadline);
            // All addresses share one deadline, so once it has passed the remaining ones are not
            // tried.
            if (ready == IoStatus::timedOut) {
                status = IoStatus::timedOut;
                error = 0;
                return kNoSocket;
            }
            // Writable means only that the attempt has ended; connectResult says whether it
            // succeeded.
            attempt = ready == IoStatus::ok ? connectResult(socket.get()) : lastSocketError();
            if (attempt == 0 && ready != IoStatus::ok) {
                attempt = connectionRefusedError();
            }
        }
        if (attempt != 0) {
            lastError = attempt;
            continue;
        }
        // The request and the handshake's flights go out at once, not after a delayed ack.
        sendWithoutDelay(socket.get());
        status = IoStatus::ok;
        error = 0;
        return socket.release();
    }
    // If the first address refuses and the second is unreachable, the second's error is reported;
    // an empty list gives the initial refused error.
    status = IoStatus::cannotConnect;
    error = lastError;
    return kNoSocket;
}

}  // namespace platform_command
