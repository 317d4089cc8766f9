// What the key server takes from a service manager (systemd, through libsystemd): the listening
// sockets it hands over (socket activation: LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES) and the
// notifications it sends back (NOTIFY_SOCKET: READY=1, RELOADING=1, STOPPING=1, STATUS=). Without
// those variables there are no sockets and no notifications, and nothing changes.
#ifndef RSAKEYD_SERVICE_MANAGER_H
#define RSAKEYD_SERVICE_MANAGER_H

#include <string>
#include <vector>

namespace rsakeyd {

// One listening socket handed over by the service manager.
struct HandedSocket {
    enum class Kind { unixStream, tcpStream };
    int fd = -1;
    Kind kind = Kind::unixStream;
    std::string name;     // its LISTEN_FDNAMES entry ("unknown" when the manager gave none)
    std::string address;  // as records name a listener: unix:PATH, tls:ADDRESS:PORT
};

// The sockets handed over, owned: those not taken by the server are closed with the holder.
// Move-only; used by the main thread only.
class HandedSockets {
public:
    HandedSockets() = default;
    ~HandedSockets();
    HandedSockets(HandedSockets&& other) noexcept;
    HandedSockets& operator=(HandedSockets&& other) noexcept;
    HandedSockets(const HandedSockets&) = delete;
    HandedSockets& operator=(const HandedSockets&) = delete;

    // Takes what the service manager passed to this process and removes the variables from the
    // environment. A descriptor that is not a listening Unix or TCP stream socket makes
    // `problem` a one-line reason (the server then refuses to start); the others are still held.
    static HandedSockets take();

    const std::vector<HandedSocket>& sockets() const { return m_sockets; }
    const std::string& problem() const { return m_problem; }
    int count(HandedSocket::Kind kind) const;

    // Gives up ownership of the socket `index` to the caller, who closes it.
    int release(std::size_t index);

private:
    void closeAll();

    std::vector<HandedSocket> m_sockets;
    std::string m_problem;
};

// Sends notifications when the service manager asked for them (NOTIFY_SOCKET), else does
// nothing. A failure to deliver is logged once, then ignored: the server serves all the same.
// Used by the event loop's thread only.
class TServiceNotifier {
public:
    TServiceNotifier();
    // Whether a service manager listens for notifications.
    bool enabled() const { return m_enabled; }
    // READY=1 with the status line: the server serves.
    void ready(const std::string& status);
    // RELOADING=1 (with MONOTONIC_USEC=, which later managers want) and a status line.
    void reloading(const std::string& status);
    // STOPPING=1 and a status line.
    void stopping(const std::string& status);
    // A new status line alone.
    void status(const std::string& status);

private:
    void send(const std::string& state);

    bool m_enabled = false;
    bool m_failureLogged = false;
};

}  // namespace rsakeyd

#endif  // RSAKEYD_SERVICE_MANAGER_H
