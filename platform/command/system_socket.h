// The system's stream sockets, as the channel's transports use them, in one place for Linux and
// Windows (Winsock): a socket made non-blocking and not inherited by child processes, the last
// error and its text, a wait with a deadline, a send that raises no signal, connecting over TCP
// with a deadline, and closing. Each function is safe on any number of threads, each socket used
// by one at a time.
#ifndef PLATFORM_COMMAND_SYSTEM_SOCKET_H
#define PLATFORM_COMMAND_SYSTEM_SOCKET_H

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

#include <cstddef>
#include <string>
#include <vector>

#include "transport.h"

namespace platform_command {

#if defined(_WIN32)
using SocketHandle = SOCKET;
constexpr SocketHandle kNoSocket = INVALID_SOCKET;
#else
using SocketHandle = int;
constexpr SocketHandle kNoSocket = -1;
#endif

// An address a socket connects to, of any family, as the resolver gives it.
struct SocketAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// Makes the system's sockets usable, for sockets and name lookups alike: on Windows, starts
// Winsock on the first call (never from the library's entry point) and keeps it started for the
// process; false with `error` when it cannot. Nothing to do on POSIX.
bool startSockets(int& error);

// Makes a TCP socket of the address family, non-blocking and not inherited; kNoSocket with
// `error` set when it cannot. Starts the system's sockets first (startSockets).
SocketHandle openStreamSocket(int family, int& error);

// Closes the socket; kNoSocket is left alone.
void closeSocket(SocketHandle socket);

// Closes the socket it holds, unless released.
class Socket {
public:
    explicit Socket(SocketHandle socket = kNoSocket) : m_socket(socket) {}
    ~Socket() { closeSocket(m_socket); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    SocketHandle get() const { return m_socket; }
    void reset(SocketHandle socket)
    {
        closeSocket(m_socket);
        m_socket = socket;
    }
    SocketHandle release()
    {
        const SocketHandle socket = m_socket;
        m_socket = kNoSocket;
        return socket;
    }

private:
    SocketHandle m_socket;
};

// The error of the calling thread's last failed socket call (errno, or WSAGetLastError).
int lastSocketError();

// The error's text, from the system's own messages.
std::string socketErrorText(int error);

// Starts connecting: true once connected or under way (the socket turns writable, or shows an
// error, when it is done); false with `error` set when it failed at once.
bool startConnect(SocketHandle socket, const sockaddr* address, int length, int& error);

// After a connect under way has ended its wait: 0 when connected, or why it failed.
int connectResult(SocketHandle socket);

enum class SocketWait { readable, writable };

// Waits before the deadline until the socket is readable (or writable); an error on the socket,
// a hang-up or a failed connect counts as ready, so that the call that follows sees it. ok,
// timedOut, or closed when the wait itself failed.
IoStatus waitForSocket(SocketHandle socket, SocketWait wait, Deadline deadline);

// One send or receive of up to `size` bytes, never raising a signal: how many bytes (0 from
// receive: the peer ended its stream), or -1 with `wouldBlock` saying whether to wait and retry.
long sendSome(SocketHandle socket, const char* bytes, std::size_t size, bool& wouldBlock);
long receiveSome(SocketHandle socket, char* bytes, std::size_t size, bool& wouldBlock);

// Sends each write at once (TCP_NODELAY).
void sendWithoutDelay(SocketHandle socket);

// The error for "nobody accepted" when no attempt said more.
int connectionRefusedError();

// Connects a TCP socket to the first of the addresses that accepts, in their order, before the
// deadline: the socket, non-blocking and sending each write at once; or kNoSocket with `status`
// timedOut (the deadline passed while an attempt was under way), or cannotConnect with `error`
// why the last attempt failed (connectionRefusedError() when there was none).
SocketHandle connectTcp(const std::vector<SocketAddress>& addresses, Deadline deadline,
                        IoStatus& status, int& error);

}  // namespace platform_command

#endif  // PLATFORM_COMMAND_SYSTEM_SOCKET_H
