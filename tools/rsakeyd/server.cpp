#include "server.h"

#include <ace/ACE.h>
#include <ace/Dev_Poll_Reactor.h>
#include <ace/INET_Addr.h>
#include <ace/LSOCK_Acceptor.h>
#include <ace/LSOCK_Stream.h>
#include <ace/Reactor.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Stream.h>
#include <ace/UNIX_Addr.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "keyd_limits.h"
#include "record_writer.h"
#include "message_text.h"
#include "peer_stream.h"
#include "tls_context.h"
#include "tls_stream.h"

namespace rsakeyd {
namespace {

constexpr ACE_Reactor_Mask kLeaveQuietly =
    ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL;

// The allow lists as the start record names them, and which of a peer's groups count.
std::string allowedText(const AccessPolicy& access)
{
    if (access.allowsNobody()) {
        return "nobody";
    }
    std::string text;
    for (const uid_t uid : access.uids()) {
        text += (text.empty() ? "" : ", ") + userText(uid);
    }
    for (const gid_t gid : access.gids()) {
        text += (text.empty() ? "" : ", ") + groupText(gid);
    }
    if (!access.gids().empty()) {
        text += kernelGivesPeerGroups()
                    ? "; a gid counts as the peer's primary or supplementary group"
                    : "; a gid counts as the peer's primary group only (this kernel gives no "
                      "supplementary groups of a connection)";
    }
    return text;
}

template <typename Text>
std::string joined(const std::vector<Text>& items, const char* separator)
{
    std::string text;
    for (const Text& item : items) {
        text += (text.empty() ? "" : separator) + std::string(item);
    }
    return text;
}

// The folder of an absolute path: "/run/rsaapi" of "/run/rsaapi/keyd.sock", "/" of "/keyd.sock".
std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// The client's address as records name it: 192.0.2.7:40312, [2001:db8::7]:40312.
std::string addressText(const ACE_INET_Addr& peer)
{
    char host[INET6_ADDRSTRLEN + 1] = "?";
    if (peer.get_host_addr(host, sizeof host) == nullptr) {
        std::snprintf(host, sizeof host, "?");
    }
    return platform_command::formatHostPort(
        host, peer.get_type() == AF_INET6 ? platform_command::HostKind::ipv6
                                          : platform_command::HostKind::ipv4,
        peer.get_port_number());
}

RecordSummary::Clock::time_point now()
{
    return RecordSummary::Clock::now();
}

}  // namespace

// One listening socket in the event loop, a Unix socket or a TLS address: accepts, and resumes
// accepting after a pause.
class TKeyServer::ListenHandler : public ACE_Event_Handler {
public:
    enum class Kind { unixSocket, tls };

    ListenHandler(TKeyServer& server, Kind kind) : kind(kind), m_server(server) {}
    ACE_HANDLE get_handle() const override
    {
        return kind == Kind::unixSocket ? unixAcceptor.get_handle() : tcpAcceptor.get_handle();
    }
    int handle_input(ACE_HANDLE) override
    {
        m_server.acceptSome(*this);
        return 0;
    }
    int handle_timeout(const ACE_Time_Value&, const void*) override
    {
        m_server.resumeAccepting(*this);
        return 0;
    }

    const Kind kind;
    std::string name;  // as the log names it: unix:PATH, tls:ADDRESS:PORT
    bool handed = false;     // the service manager's socket: never bound, locked or removed here
    std::string handedName;  // its name there (FileDescriptorName=)
    ACE_LSOCK_Acceptor unixAcceptor;  // the one of kind unixSocket
    ACE_SOCK_Acceptor tcpAcceptor;    // the one of kind tls
    bool paused = false;

private:
    TKeyServer& m_server;
};

// The signals, read from a signalfd in the event loop, so their work runs like any other event.
class TKeyServer::SignalHandler : public ACE_Event_Handler {
public:
    SignalHandler(TKeyServer& server, ACE_Reactor& reactor)
        : ACE_Event_Handler(&reactor), m_server(server)
    {
    }
    ACE_HANDLE get_handle() const override { return m_server.m_signalFd; }
    int handle_input(ACE_HANDLE) override
    {
        struct signalfd_siginfo info {};
        while (::read(m_server.m_signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGHUP) {
                m_server.reload();
            } else if (info.ssi_signo == SIGTERM) {
                m_server.stop("stopping on SIGTERM");
            } else if (info.ssi_signo == SIGINT) {
                m_server.stop("stopping on SIGINT");
            }
        }
        return 0;
    }

private:
    TKeyServer& m_server;
};

// The timer that writes a summary of records once its window is over.
class TKeyServer::SummaryTimer : public ACE_Event_Handler {
public:
    explicit SummaryTimer(TKeyServer& server) : m_server(server) {}
    int handle_timeout(const ACE_Time_Value&, const void*) override
    {
        m_server.m_summaryTimerId = -1;  // a timer that fired is gone
        m_server.writeSummaries(false);
        return 0;
    }

private:
    TKeyServer& m_server;
};

// The timer that sends the service manager the status once its second is over.
class TKeyServer::StatusTimer : public ACE_Event_Handler {
public:
    explicit StatusTimer(TKeyServer& server) : m_server(server) {}
    int handle_timeout(const ACE_Time_Value&, const void*) override
    {
        m_server.m_statusTimerId = -1;  // a timer that fired is gone
        m_server.m_statusSent = now();
        m_server.m_notifier.status(m_server.statusText());
        return 0;
    }

private:
    TKeyServer& m_server;
};

// The timer that ends a stop's grace: what is still open then is cut.
class TKeyServer::StopTimer : public ACE_Event_Handler {
public:
    explicit StopTimer(TKeyServer& server) : m_server(server) {}
    int handle_timeout(const ACE_Time_Value&, const void*) override
    {
        m_server.cutConnections();
        return 0;
    }

private:
    TKeyServer& m_server;
};

const sigset_t& TKeyServer::blockedSignals()
{
    static const sigset_t signals = [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGHUP);
        return set;
    }();
    return signals;
}

TKeyServer::TKeyServer(const KeydOptions& options, StartCheck checked, HandedSockets handed)
    : m_options(options),
      m_access(options.allowUids, options.allowGids),
      m_subjects(options.allowSubjects),
      m_key(std::move(checked.key)),
      m_tls(std::move(checked.tls.context)),
      m_certificate(std::move(checked.tls.certificate)),
      m_descriptors(checked.descriptors),
      m_handed(std::move(handed)),
      m_unixPool(static_cast<std::size_t>(options.maxConnections)),
      m_startups(options.startups),
      m_tlsPool(static_cast<std::size_t>(options.maxConnections)),
      m_verifiedSources(kRememberedSources, std::chrono::seconds(kRememberedSourceSeconds)),
      m_refusals("TLS connections refused before their handshake", 0,
                 std::chrono::milliseconds(kSummaryWindowMilliseconds)),
      m_startupEnds("TLS connections ended in their handshake", kStartupRecordsPerWindow,
                    std::chrono::milliseconds(kSummaryWindowMilliseconds)),
      m_exchangeRecords(kExchangeRecordsPerSecond,
                        std::chrono::milliseconds(kSummaryWindowMilliseconds),
                        kExchangeRecordGroups)
{
}

TKeyServer::~TKeyServer()
{
    close();
}

bool TKeyServer::open(std::string& reason)
{
    // The key, the handed sockets, the descriptor limit and the TLS files passed the start's
    // checks (start_checks.h) before the server was made.
    const bool unixSocket =
        !m_options.socketPath.empty() || m_handed.count(HandedSocket::Kind::unixStream) > 0;
    const bool tls = static_cast<bool>(m_tls);
    if (!openHandedSockets(reason) ||
        (!m_options.socketPath.empty() && !openUnixSocket(reason)) || !openTlsListeners(reason)) {
        close();
        return false;
    }

    m_signalFd = ::signalfd(-1, &blockedSignals(), SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_signalFd < 0) {
        reason = "cannot take the signals: " + errnoText(errno);
        close();
        return false;
    }

    // A wait the kernel interrupts (a stop and continue, SIGSTOP and SIGCONT) is waited again,
    // not an error the reactor reports on standard error.
    m_reactorImpl =
        std::make_unique<ACE_Dev_Poll_Reactor>(static_cast<size_t>(m_descriptors), /*restart=*/true);
    m_reactor = std::make_unique<ACE_Reactor>(m_reactorImpl.get());
    m_signalHandler = std::make_unique<SignalHandler>(*this, *m_reactor);
    m_summaryTimer = std::make_unique<SummaryTimer>(*this);
    m_summaryTimer->reactor(m_reactor.get());
    m_statusTimer = std::make_unique<StatusTimer>(*this);
    m_statusTimer->reactor(m_reactor.get());
    m_stopTimer = std::make_unique<StopTimer>(*this);
    m_stopTimer->reactor(m_reactor.get());
    bool registered = m_reactorImpl->initialized() &&
                      m_reactor->register_handler(m_signalHandler.get(),
                                                  ACE_Event_Handler::READ_MASK) == 0;
    for (const auto& listener : m_listeners) {
        listener->reactor(m_reactor.get());
        registered = registered &&
                     m_reactor->register_handler(listener.get(), ACE_Event_Handler::READ_MASK) == 0;
    }
    if (!registered) {
        reason = "cannot start the event loop: " + errnoText(errno);
        close();
        return false;
    }
    m_notifier.attach(m_reactor.get());

    std::vector<std::string> names;
    for (const auto& listener : m_listeners) {
        std::string name = listener->name;
        if (listener->handed) {
            name += " (handed over as " + quoted(listener->handedName) + ")";
        } else if (listener->kind == ListenHandler::Kind::unixSocket) {
            char mode[16];
            std::snprintf(mode, sizeof mode, " (mode %04o)", m_options.socketMode);
            name += mode;
        }
        names.push_back(name);
    }
    std::string started = "listening on " + joined(names, ", ") + " with a " +
                          std::to_string(m_key->bits()) + "-bit RSA key " +
                          m_key->fingerprint() + "; ";
    if (unixSocket) {
        started += "allowed: " + allowedText(m_access) + "; ";
    }
    if (tls) {
        started += "TLS clients of the authority " + quoted(m_options.tlsCaFile) + ", allowed: " +
                   (m_subjects.allowsEveryCertificate()
                        ? std::string("every certificate")
                        : joined(m_subjects.entries(), " | ")) +
                   "; server certificate " + m_certificate + "; ";
    }
    const std::string most = std::to_string(m_options.maxConnections);
    started += "exchanges of at most " + std::to_string(m_options.requestTimeoutSeconds) +
               " s; at most " + most + " connections" + (unixSocket ? " on the Unix socket" : "");
    if (tls) {
        const StartupLimits& startups = m_options.startups;
        started += std::string(unixSocket ? ", " + most : std::string()) +
                   " over TLS past their handshake; in their handshake early refusal from " +
                   std::to_string(startups.begin) + " (" + std::to_string(startups.rate) +
                   "%), all refused from " + std::to_string(startups.full) + ", at most " +
                   std::to_string(startups.perSource) + " per source";
    }
    recordInfo(started);
    if (unixSocket && m_access.allowsNobody()) {
        recordWarning(
            "no --allow-uid or --allow-gid given: every request will be refused on the Unix socket");
    }
    return true;
}

bool TKeyServer::openUnixSocket(std::string& reason)
{
    const std::string& path = m_options.socketPath;

    // The lock makes the check for a live server and the replacement of a stale socket one step
    // that two servers starting at once cannot both take. A server removes its lock file while
    // it still holds the lock; one that locked a file just removed so tries the new one.
    const std::string lockPath = path + ".lock";
    for (int attempt = 1; m_lockFd < 0; ++attempt) {
        const int lock =
            ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (lock < 0) {
            const int error = errno;
            reason = "cannot listen on " + quoted(path) + ": ";
            if (error == ENOENT) {
                reason += "the folder " + quoted(folderOf(path)) + " does not exist";
            } else if (error == ENOTDIR) {
                reason += "a part of the folder " + quoted(folderOf(path)) + " is not a folder";
            } else {
                reason = "cannot open the lock file " + quoted(lockPath) + ": " + errnoText(error);
            }
            return false;
        }
        if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(lock);
            reason = error == EWOULDBLOCK
                         ? "a server is already listening on " + quoted(path)
                         : "cannot lock " + quoted(lockPath) + ": " + errnoText(error);
            return false;
        }
        struct stat locked {};
        struct stat named {};
        if (::fstat(lock, &locked) != 0 || !S_ISREG(locked.st_mode)) {
            ::close(lock);
            reason = "the lock file " + quoted(lockPath) + " is not a regular file";
            return false;
        }
        if (::lstat(lockPath.c_str(), &named) == 0 && named.st_dev == locked.st_dev &&
            named.st_ino == locked.st_ino) {
            m_lockFd = lock;  // held, and still the file of that name
        } else {
            ::close(lock);
            if (attempt == kLockAttempts) {
                reason = "cannot lock " + quoted(lockPath) + ": it is replaced as it is locked";
                return false;
            }
        }
    }

    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode)) {
            reason = quoted(path) + " exists and is not a socket";
            return false;
        }
        // A socket file: a live server answers the connection (or has its queue full).
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (probe < 0) {
            reason = "cannot make a socket: " + errnoText(errno);
            return false;
        }
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size());
        const int connected =
            ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        const int error = errno;
        ::close(probe);
        if (connected == 0 || error == EAGAIN || error == EINPROGRESS) {
            reason = "a server is already listening on " + quoted(path);
            return false;
        }
        if (error != ECONNREFUSED) {
            reason = "cannot check the socket " + quoted(path) + ": " + errnoText(error);
            return false;
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            reason = "cannot remove the stale socket " + quoted(path) + ": " + errnoText(errno);
            return false;
        }
        recordInfo("replaced the stale socket " + quoted(path));
    } else if (errno != ENOENT) {
        reason = "cannot look at " + quoted(path) + ": " + errnoText(errno);
        return false;
    }

    // The socket file is made with its final mode: no moment in which others may connect.
    auto listener = std::make_unique<ListenHandler>(*this, ListenHandler::Kind::unixSocket);
    listener->name = "unix:" + shown(path);
    const mode_t previousMask = ::umask(static_cast<mode_t>(~m_options.socketMode & 0777));
    const int listening =
        listener->unixAcceptor.open(ACE_UNIX_Addr(path.c_str()), 0, PF_UNIX, kListenBacklog);
    const int listenError = errno;
    ::umask(previousMask);
    if (listening != 0) {
        reason = "cannot listen on " + quoted(path) + ": " + errnoText(listenError);
        return false;
    }
    ACE_LSOCK_Acceptor& acceptor = listener->unixAcceptor;
    m_listeners.push_back(std::move(listener));
    // No call that takes the path changes the file: in a folder others may write, a link put in
    // place of the socket would be followed. What is there must be the socket just made.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) ||
        status.st_uid != ::geteuid()) {
        reason = "the socket " + quoted(path) + " was removed or replaced as it was made";
        return false;
    }
    m_socketBound = true;
    m_socketDevice = status.st_dev;
    m_socketInode = status.st_ino;
    if ((status.st_mode & 07777) != m_options.socketMode) {
        char modes[64];
        std::snprintf(modes, sizeof modes, "mode %04o, not %04o", status.st_mode & 07777u,
                      m_options.socketMode);
        reason = "the socket " + quoted(path) + " was made with " + modes +
                 " (does its folder have a default ACL?)";
        return false;
    }
    if (acceptor.enable(ACE_NONBLOCK) != 0) {
        reason = "cannot make the socket non-blocking: " + errnoText(errno);
        return false;
    }
    return true;
}

bool TKeyServer::openHandedSockets(std::string& reason)
{
    for (std::size_t i = 0; i < m_handed.sockets().size(); ++i) {
        const HandedSocket& socket = m_handed.sockets()[i];
        const bool unixSocket = socket.kind == HandedSocket::Kind::unixStream;
        auto listener = std::make_unique<ListenHandler>(
            *this, unixSocket ? ListenHandler::Kind::unixSocket : ListenHandler::Kind::tls);
        listener->name = socket.address;
        listener->handed = true;
        listener->handedName = socket.name;
        // Held by the listener from here on; closing it there leaves the manager's copy.
        const int fd = m_handed.release(i);
        int enabled = 0;
        if (unixSocket) {
            listener->unixAcceptor.set_handle(fd);
            enabled = listener->unixAcceptor.enable(ACE_NONBLOCK);
        } else {
            listener->tcpAcceptor.set_handle(fd);
            enabled = listener->tcpAcceptor.enable(ACE_NONBLOCK);
        }
        const int error = errno;
        m_listeners.push_back(std::move(listener));
        if (enabled != 0) {
            reason = "cannot make the socket " + socket.address +
                     " of the service manager non-blocking: " + errnoText(error);
            return false;
        }
    }
    return true;
}

bool TKeyServer::openTlsListeners(std::string& reason)
{
    for (const platform_command::HostPort& endpoint : m_options.tlsListens) {
        const std::string wanted =
            "tls:" + platform_command::formatHostPort(endpoint.host, endpoint.kind, endpoint.port);
        const int family = endpoint.kind == platform_command::HostKind::ipv6 ? AF_INET6 : AF_INET;
        ACE_INET_Addr address;
        if (address.set(endpoint.port, endpoint.host.c_str(), 1, family) != 0) {
            reason = "cannot use the address of " + wanted;
            return false;
        }
        auto listener = std::make_unique<ListenHandler>(*this, ListenHandler::Kind::tls);
        // An IPv6 socket takes IPv6 alone, so that [::] and 0.0.0.0 may be given side by side.
        if (listener->tcpAcceptor.open(address, 1, family, kListenBacklog, 0,
                                       family == AF_INET6 ? 1 : 0) != 0) {
            reason = "cannot listen on " + wanted + ": " + errnoText(errno);
            return false;
        }
        ACE_INET_Addr bound;
        if (listener->tcpAcceptor.get_local_addr(bound) != 0 ||
            listener->tcpAcceptor.enable(ACE_NONBLOCK) != 0) {
            reason = "cannot set up the socket of " + wanted + ": " + errnoText(errno);
            return false;
        }
        // The port the system chose, when the options asked for any.
        listener->name = "tls:" + platform_command::formatHostPort(endpoint.host, endpoint.kind,
                                                                   bound.get_port_number());
        m_listeners.push_back(std::move(listener));
    }
    return true;
}

int TKeyServer::run()
{
    int status = 0;
    m_statusSent = now();
    m_notifier.ready(statusText());
    while (!m_stopping || !idle()) {
        const int result = m_reactor->handle_events();
        const int error = errno;
        m_finished.clear();
        if (result == -1 && error != EINTR) {
            recordError("the event loop failed: " + errnoText(error));
            status = 1;
            break;
        }
    }
    close();
    return status;
}

void TKeyServer::acceptSome(ListenHandler& listener)
{
    for (int i = 0; i < kAcceptsPerTurn && !m_stopping; ++i) {
        int error = 0;
        std::unique_ptr<PeerStream> stream = acceptOne(listener, error);
        if (stream) {
            admit(std::move(stream), listener.kind == ListenHandler::Kind::unixSocket
                                         ? m_unixPool
                                         : static_cast<TConnectionPool&>(m_startups));
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return;  // no more waiting
        }
        if (error == 0 || error == EINTR || error == ECONNABORTED || error == EPROTO) {
            continue;  // that one client is gone; the next may be there
        }
        // Out of descriptors or memory, or worse: the socket stays readable, so waiting a
        // moment instead of trying again at once keeps the loop from spinning.
        recordError("cannot accept a connection on " + listener.name + ": " + errnoText(error) +
                    "; accepting there pauses for a moment");
        pauseAccepting(listener);
        return;
    }
}

std::unique_ptr<PeerStream> TKeyServer::acceptOne(ListenHandler& listener, int& error)
{
    error = 0;
    if (listener.kind == ListenHandler::Kind::unixSocket) {
        ACE_LSOCK_Stream stream;
        if (listener.unixAcceptor.accept(stream) == -1) {
            error = errno;
            return nullptr;
        }
        const ACE_HANDLE socket = stream.get_handle();
        PeerCredentials peer;
        const bool peerKnown = readPeerCredentials(socket, peer);
        auto accepted =
            std::make_unique<UnixPeerStream>(socket, peer, peerKnown, m_access);
        if (ACE::set_flags(socket, ACE_NONBLOCK) != 0) {
            recordError("cannot make a new connection non-blocking (" + errnoText(errno) +
                        "); it is closed");
            return nullptr;
        }
        return accepted;
    }

    ACE_SOCK_Stream stream;
    ACE_INET_Addr peer;
    if (listener.tcpAcceptor.accept(stream, &peer) == -1) {
        error = errno;
        return nullptr;
    }
    const ACE_HANDLE socket = stream.get_handle();
    // Refused before anything is spent on it: no TLS, no record of its own.
    std::string source =
        sourceOfAddress(static_cast<const sockaddr*>(peer.get_addr()));
    if (!admitStartup(source)) {
        stream.close();
        return nullptr;
    }
    if (ACE::set_flags(socket, ACE_NONBLOCK) != 0) {
        recordError("cannot make a new connection non-blocking (" + errnoText(errno) +
                    "); it is closed");
        stream.close();
        return nullptr;
    }
    // The handshake's flights and the answer go out at once.
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::unique_ptr<PeerStream> accepted =
        TlsPeerStream::make(socket, addressText(peer), std::move(source), m_tls.get(), m_subjects);
    if (!accepted) {
        recordError("cannot set up TLS for a new connection; it is closed");
    }
    return accepted;
}

bool TKeyServer::admitStartup(const std::string& source)
{
    // Handshakes past the deadline the pool's fill gives go first (it falls as the pool fills);
    // a source that recently completed a verified handshake may then push out one of a source
    // that did not.
    const RecordSummary::Clock::time_point at = now();
    m_startups.cutOverdue(at, m_options.requestTimeoutSeconds * 1000L);
    StartupVerdict verdict = m_startups.judge(source, m_verifiedSources.remembers(source, at));
    if (verdict == StartupVerdict::pushOut &&
        !m_startups.pushOutOldest(m_verifiedSources, at,
                                  "cut: pushed out by a known source as unauthenticated "
                                  "connections fill the server")) {
        verdict = StartupVerdict::poolFull;
    }
    if (verdict == StartupVerdict::admit || verdict == StartupVerdict::pushOut) {
        return true;
    }
    refuse(source, verdict);
    return false;
}

void TKeyServer::admit(std::unique_ptr<PeerStream> stream, TConnectionPool& pool)
{
    // The startups pool refused what does not fit before this; the others make room.
    pool.makeRoom("cut: the server is full");
    ConnectionOwner& owner = *this;
    TKeyConnection& connection = pool.add(
        std::make_unique<TKeyConnection>(owner, *m_reactor, std::move(stream), m_key));
    if (!connection.open(ACE_Time_Value(m_options.requestTimeoutSeconds))) {
        recordError("cannot watch a new connection (" + errnoText(errno) + "); it is closed");
        pool.release(connection, m_finished);
    }
}

void TKeyServer::refuse(const std::string& source, StartupVerdict verdict)
{
    writeSummaries(false);
    m_refusals.note(source, refusalText(verdict), now());
    scheduleSummary(m_refusals);
}

void TKeyServer::writeSummaries(bool all)
{
    const RecordSummary::Clock::time_point at = now();
    for (RecordSummary* summary : {&m_refusals, &m_startupEnds}) {
        const std::string text = all ? summary->takeAll(at) : summary->takeDue(at);
        if (!text.empty()) {
            recordInfo(text);
        }
    }
    for (const std::string& text : m_exchangeRecords.take(at, all)) {
        recordInfo(text);
    }
    if (!all) {
        scheduleSummary(m_refusals);
        scheduleSummary(m_startupEnds);
        scheduleSummary(m_exchangeRecords.holding(), m_exchangeRecords.windowEnd());
    }
}

void TKeyServer::scheduleSummary(const RecordSummary& summary)
{
    scheduleSummary(summary.holding(), summary.windowEnd());
}

void TKeyServer::scheduleSummary(bool holding, RecordSummary::Clock::time_point due)
{
    if (m_summaryTimerId != -1 || !holding || !m_reactor) {
        return;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(due - now());
    const long micros = std::max<long>(static_cast<long>(wait.count()), 0);
    m_summaryTimerId = m_reactor->schedule_timer(
        m_summaryTimer.get(), nullptr, ACE_Time_Value(micros / 1000000, micros % 1000000));
}

void TKeyServer::connectionEstablished(TKeyConnection& connection)
{
    // Past its handshake, a TLS connection competes only with the others past theirs.
    if (connection.pool() == &m_startups) {
        // Its certificate was verified: its source finds a way in during a flood.
        m_verifiedSources.remember(connection.source(), now());
        m_tlsPool.makeRoom("cut: the server is full");
        m_startups.moveTo(connection, m_tlsPool);
    }
}

void TKeyServer::pauseAccepting(ListenHandler& listener)
{
    if (listener.paused) {
        return;
    }
    listener.paused = true;
    m_reactor->suspend_handler(&listener);
    m_reactor->schedule_timer(&listener, nullptr, ACE_Time_Value(0, kAcceptPauseMilliseconds * 1000));
}

void TKeyServer::resumeAccepting(ListenHandler& listener)
{
    if (listener.paused) {
        listener.paused = false;
        m_reactor->resume_handler(&listener);
    }
}

std::string TKeyServer::statusText() const
{
    const std::string fingerprint =
        m_key->fingerprint().empty() ? std::string() : " " + m_key->fingerprint();
    std::string text = "serving a " + std::to_string(m_key->bits()) + "-bit RSA key" +
                       fingerprint + "; " + std::to_string(m_exchanges) +
                       (m_exchanges == 1 ? " exchange" : " exchanges") + " served";
    if (!m_reloadRefused.empty()) {
        text += "; last reload refused: " + m_reloadRefused;
    }
    return text;
}

void TKeyServer::scheduleStatus()
{
    if (!m_notifier.enabled() || m_stopping || m_statusTimerId != -1 || !m_reactor) {
        return;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(
        m_statusSent + std::chrono::seconds(1) - now());
    const long micros = std::max<long>(static_cast<long>(wait.count()), 0);
    m_statusTimerId = m_reactor->schedule_timer(
        m_statusTimer.get(), nullptr, ACE_Time_Value(micros / 1000000, micros % 1000000));
}

void TKeyServer::reload()
{
    if (m_stopping) {
        return;  // the stop has begun; the next server reads the files
    }
    m_notifier.reloading("reloading the key file");
    reloadFiles();
    m_statusSent = now();
    m_notifier.ready(statusText());
}

void TKeyServer::reloadFiles()
{
    // With the start's checks (start_checks.h); what they refuse keeps the old file, and the
    // status says why until a reload takes everything.
    std::vector<std::string> refused;
    CheckedKey checked = checkKeyFile(m_options.keyFile);
    if (!checked.answer) {
        const std::string code =
            checked.code == 0
                ? std::string()
                : ownCodeText(checked.code,
                              problemMeaning(static_cast<KeyFileProblem>(checked.code))) +
                      ": ";
        recordError("reload on SIGHUP failed, the old key stays: " + code + checked.reason);
        refused.push_back(checked.reason);
    } else {
        if (!checked.warning.empty()) {
            recordWarning(checked.warning);
        }
        // Connections already open answer with the key they were given; new ones get this one.
        m_key = std::move(checked.answer);
        recordInfo("reloaded the key file on SIGHUP: a " + std::to_string(m_key->bits()) +
                   "-bit RSA key " + m_key->fingerprint());
    }

    if (m_tls) {
        // Handshakes under way go on with the files they started with; new ones get these.
        TlsContextResult made = checkTlsFiles(m_options);
        if (!made.context) {
            recordError("reload of the TLS files on SIGHUP failed, the old ones stay: " +
                        ownCodeText(made.code, codeMeaning(made.code)) + ": " + made.reason);
            refused.push_back(made.reason);
        } else {
            if (!made.warning.empty()) {
                recordWarning(made.warning);
            }
            m_tls = std::move(made.context);
            recordInfo("reloaded the TLS files on SIGHUP: server certificate " + made.certificate);
        }
    }
    m_reloadRefused = joined(refused, "; ");
}

void TKeyServer::stop(const char* why)
{
    if (m_stopping) {
        return;
    }
    m_stopping = true;
    // At once: what comes after this waits in a handed-over socket's queue for the next server.
    closeListeners();
    recordInfo(why);
    m_notifier.stopping(why);
    if (!idle() &&
        m_reactor->schedule_timer(m_stopTimer.get(), nullptr,
                                  ACE_Time_Value(0, kStopGraceMilliseconds * 1000)) == -1) {
        cutConnections();
    }
}

bool TKeyServer::idle() const
{
    return m_unixPool.empty() && m_startups.empty() && m_tlsPool.empty();
}

void TKeyServer::closeListeners()
{
    for (const auto& listener : m_listeners) {
        if (m_reactor) {
            m_reactor->cancel_timer(listener.get());
            m_reactor->remove_handler(listener.get(), kLeaveQuietly);
        }
        // A handed-over socket stays open in the service manager.
        listener->unixAcceptor.close();
        listener->tcpAcceptor.close();
    }
    m_listeners.clear();
}

void TKeyServer::connectionDone(TKeyConnection& connection, const std::string& outcome,
                                const std::string& record)
{
    // A connection that ended in its handshake reached no decision about a request: in a burst
    // of them (a flood), they come out as a summary.
    bool write = true;
    if (connection.pool() == &m_startups) {
        writeSummaries(false);
        write = m_startupEnds.note(connection.source(), outcome, now());
        scheduleSummary(m_startupEnds);
    } else {
        // An exchange: its own record up to a rate, beyond it counted by peer and outcome.
        writeSummaries(false);
        write = m_exchangeRecords.note(peerHolder(connection.describePeer()), outcome, now(),
                                       std::chrono::system_clock::now());
        scheduleSummary(m_exchangeRecords.holding(), m_exchangeRecords.windowEnd());
    }
    if (write) {
        recordInfo(record);
    }
    if (connection.established()) {
        ++m_exchanges;
        scheduleStatus();
    }
    if (connection.pool() != nullptr) {
        connection.pool()->release(connection, m_finished);
    }
}

void TKeyServer::cutConnections()
{
    m_unixPool.cutAll("cut: the server is stopping");
    m_startups.cutAll("cut: the server is stopping");
    m_tlsPool.cutAll("cut: the server is stopping");
}

void TKeyServer::close()
{
    cutConnections();
    m_finished.clear();
    writeSummaries(true);
    if (m_reactor) {
        if (m_summaryTimerId != -1) {
            m_reactor->cancel_timer(m_summaryTimerId, nullptr, 1);
            m_summaryTimerId = -1;
        }
        if (m_statusTimerId != -1) {
            m_reactor->cancel_timer(m_statusTimerId, nullptr, 1);
            m_statusTimerId = -1;
        }
        if (m_stopTimer) {
            m_reactor->cancel_timer(m_stopTimer.get());
        }
    }
    closeListeners();
    if (m_reactor) {
        m_reactor->remove_handler(m_signalHandler.get(), kLeaveQuietly);
        m_notifier.detach();
        m_reactor->close();
    }
    m_signalHandler.reset();
    m_stopTimer.reset();
    m_summaryTimer.reset();
    m_statusTimer.reset();
    m_reactor.reset();
    m_reactorImpl.reset();
    if (m_socketBound) {
        // Only the socket file this server made: a file put there since is not ours to remove.
        struct stat status {};
        if (::lstat(m_options.socketPath.c_str(), &status) == 0 &&
            status.st_dev == m_socketDevice && status.st_ino == m_socketInode) {
            ::unlink(m_options.socketPath.c_str());
        }
        m_socketBound = false;
    }
    if (m_signalFd >= 0) {
        ::close(m_signalFd);
        m_signalFd = -1;
    }
    if (m_lockFd >= 0) {
        // Removed while the lock is still held, and only the file this server locked: a server
        // that starts now either finds no file or locks a new one.
        struct stat locked {};
        struct stat named {};
        const std::string lockPath = m_options.socketPath + ".lock";
        if (::fstat(m_lockFd, &locked) == 0 && ::lstat(lockPath.c_str(), &named) == 0 &&
            named.st_dev == locked.st_dev && named.st_ino == locked.st_ino) {
            ::unlink(lockPath.c_str());
        }
        ::close(m_lockFd);
        m_lockFd = -1;
    }
    m_tls.reset();
}

}  // namespace rsakeyd
