// What the key server takes from a service manager (systemd, through libsystemd): the listening
// sockets it hands over (socket activation: LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES) and the
// notifications it sends back (NOTIFY_SOCKET: READY=1, RELOADING=1, STOPPING=1, STATUS=). Without
// those variables there are no sockets and no notifications, and nothing changes.
#ifndef RSAKEYD_SERVICE_MANAGER_H
#define RSAKEYD_SERVICE_MANAGER_H

#include <ace/Event_Handler.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <deque>
#include <string>
#include <vector>

class ACE_Reactor;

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

// Sends notifications when the service manager asked for them (NOTIFY_SOCKET: an absolute path,
// or '@' and an abstract name), else does nothing; never waits on the manager. They go out on a
// non-blocking datagram socket of its own: a READY=1, RELOADING=1 or STOPPING=1 that the
// manager's full queue does not take is held and sent again from the event loop's timers until
// it is taken; a status line that does not fit is dropped, with one record for each burst of
// drops. Any other failure to deliver is logged once, then ignored: the server serves all the
// same. Used by the event loop's thread only.
class TServiceNotifier : public ACE_Event_Handler {
public:
    TServiceNotifier();
    ~TServiceNotifier() override;
    TServiceNotifier(const TServiceNotifier&) = delete;
    TServiceNotifier& operator=(const TServiceNotifier&) = delete;

    // Whether a service manager listens for notifications.
    bool enabled() const { return m_enabled; }
    // Held notifications are sent again on the timers of `reactor` from now on.
    void attach(ACE_Reactor* reactor);
    // Before the reactor goes: no more timers, one last try (without waiting) for what is held,
    // and the record of drops not yet written.
    void detach();
    // READY=1 with the status line: the server serves.
    void ready(const std::string& status);
    // RELOADING=1 (with MONOTONIC_USEC=, which later managers want) and a status line.
    void reloading(const std::string& status);
    // STOPPING=1 and a status line.
    void stopping(const std::string& status);
    // A new status line alone.
    void status(const std::string& status);

    int handle_timeout(const ACE_Time_Value&, const void*) override;

private:
    // Whether `message` must reach the manager (a state) or may be dropped (a status line).
    enum class Kind { state, status };
    void send(std::string message, Kind kind);
    // Sends the held states in order while the manager takes them; false while one is held.
    bool flush();
    // One try: true when the manager took the message or it cannot be delivered at all (logged);
    // false when its queue is full.
    bool deliver(const std::string& message);
    void scheduleRetry();
    void reportDrops();

    bool m_enabled = false;
    bool m_failureLogged = false;
    int m_fd = -1;
    int m_addressError = 0;  // why NOTIFY_SOCKET cannot be used, when it cannot
    sockaddr_un m_address{};
    socklen_t m_addressLength = 0;
    std::deque<std::string> m_held;  // states the manager has not taken yet, oldest first
    unsigned long m_dropped = 0;     // status lines dropped in the current burst
    ACE_Reactor* m_reactor = nullptr;
    long m_retryTimer = -1;
};

}  // namespace rsakeyd

#endif  // RSAKEYD_SERVICE_MANAGER_H
