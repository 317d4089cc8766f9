#include "server.h"

#include <ace/Dev_Poll_Reactor.h>
#include <ace/LSOCK_Acceptor.h>
#include <ace/LSOCK_Stream.h>
#include <ace/Reactor.h>
#include <ace/UNIX_Addr.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "keyd_limits.h"
#include "log_record.h"

namespace rsakeyd {
namespace {

constexpr ACE_Reactor_Mask kLeaveQuietly =
    ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL;

std::string errnoText(int error)
{
    return std::generic_category().message(error);
}

// The path as it may appear in one line of text: control characters become '?'.
std::string shown(const std::string& path)
{
    std::string text;
    for (const char c : path) {
        text += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    }
    return text;
}

std::string quoted(const std::string& path)
{
    return "'" + shown(path) + "'";
}

template <typename Id>
std::string listOf(const std::vector<Id>& ids)
{
    if (ids.empty()) {
        return "none";
    }
    std::string text;
    for (const Id id : ids) {
        text += (text.empty() ? "" : ", ") + std::to_string(id);
    }
    return text;
}

// Makes sure every descriptor the server may hold at once is below the process's limit, and no
// more: the limit is set to exactly what the connections need, so descriptor numbers stay below
// the event loop's table. Returns the limit, or 0 with `reason`.
rlim_t fitDescriptorLimit(int maxConnections, std::string& reason)
{
    const rlim_t needed = static_cast<rlim_t>(maxConnections) + kReservedDescriptors;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        reason = "cannot read the descriptor limit: " + errnoText(errno);
        return 0;
    }
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
        reason = "--max-connections " + std::to_string(maxConnections) + " needs " +
                 std::to_string(needed) + " descriptors, but the limit is " +
                 std::to_string(limit.rlim_max);
        return 0;
    }
    if (limit.rlim_cur != needed) {
        limit.rlim_cur = needed;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            reason = "cannot set the descriptor limit to " + std::to_string(needed) + ": " +
                     errnoText(errno);
            return 0;
        }
    }
    return needed;
}

}  // namespace

// The listening socket in the event loop: accepts, and resumes accepting after a pause.
class TKeyServer::ListenHandler : public ACE_Event_Handler {
public:
    ListenHandler(TKeyServer& server, ACE_Reactor& reactor)
        : ACE_Event_Handler(&reactor), m_server(server)
    {
    }
    ACE_HANDLE get_handle() const override { return m_server.m_acceptor->get_handle(); }
    int handle_input(ACE_HANDLE) override
    {
        m_server.acceptSome();
        return 0;
    }
    int handle_timeout(const ACE_Time_Value&, const void*) override
    {
        m_server.resumeAccepting();
        return 0;
    }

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

TKeyServer::TKeyServer(const KeydOptions& options, std::shared_ptr<const KeyAnswer> key)
    : m_options(options),
      m_access(options.allowUids, options.allowGids),
      m_key(std::move(key))
{
}

TKeyServer::~TKeyServer()
{
    close();
}

bool TKeyServer::open(std::string& reason)
{
    const std::string& path = m_options.socketPath;
    const rlim_t descriptors = fitDescriptorLimit(m_options.maxConnections, reason);
    if (descriptors == 0) {
        return false;
    }

    // The lock makes the check for a live server and the replacement of a stale socket one step
    // that two servers starting at once cannot both take.
    const std::string lockPath = path + ".lock";
    m_lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lockFd < 0) {
        reason = "cannot open the lock file " + quoted(lockPath) + ": " + errnoText(errno);
        return false;
    }
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        reason = errno == EWOULDBLOCK
                     ? "a server is already listening on " + quoted(path)
                     : "cannot lock " + quoted(lockPath) + ": " + errnoText(errno);
        close();
        return false;
    }

    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode)) {
            reason = quoted(path) + " exists and is not a socket";
            close();
            return false;
        }
        // A socket file: a live server answers the connection (or has its queue full).
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (probe < 0) {
            reason = "cannot make a socket: " + errnoText(errno);
            close();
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
            close();
            return false;
        }
        if (error != ECONNREFUSED) {
            reason = "cannot check the socket " + quoted(path) + ": " + errnoText(error);
            close();
            return false;
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            reason = "cannot remove the stale socket " + quoted(path) + ": " + errnoText(errno);
            close();
            return false;
        }
        RSAKEYD_LOG_INFO(("replaced the stale socket " + quoted(path)).c_str());
    } else if (errno != ENOENT) {
        reason = "cannot look at " + quoted(path) + ": " + errnoText(errno);
        close();
        return false;
    }

    // The socket file is made with its final mode: no moment in which others may connect.
    m_acceptor = std::make_unique<ACE_LSOCK_Acceptor>();
    const mode_t previousMask = ::umask(static_cast<mode_t>(~m_options.socketMode & 0777));
    const int listening = m_acceptor->open(ACE_UNIX_Addr(path.c_str()), 0, PF_UNIX, kListenBacklog);
    const int listenError = errno;
    ::umask(previousMask);
    if (listening != 0) {
        reason = "cannot listen on " + quoted(path) + ": " + errnoText(listenError);
        m_acceptor.reset();
        close();
        return false;
    }
    m_socketBound = true;
    if (::lstat(path.c_str(), &status) == 0) {
        m_socketDevice = status.st_dev;
        m_socketInode = status.st_ino;
    }
    if (m_socketInode == 0 || ::chmod(path.c_str(), static_cast<mode_t>(m_options.socketMode)) != 0) {
        reason = "cannot set the mode of " + quoted(path) + ": " + errnoText(errno);
        close();
        return false;
    }
    if (m_acceptor->enable(ACE_NONBLOCK) != 0) {
        reason = "cannot make the socket non-blocking: " + errnoText(errno);
        close();
        return false;
    }

    m_signalFd = ::signalfd(-1, &blockedSignals(), SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_signalFd < 0) {
        reason = "cannot take the signals: " + errnoText(errno);
        close();
        return false;
    }

    m_reactorImpl = std::make_unique<ACE_Dev_Poll_Reactor>(static_cast<size_t>(descriptors));
    m_reactor = std::make_unique<ACE_Reactor>(m_reactorImpl.get());
    m_listenHandler = std::make_unique<ListenHandler>(*this, *m_reactor);
    m_signalHandler = std::make_unique<SignalHandler>(*this, *m_reactor);
    if (!m_reactorImpl->initialized() ||
        m_reactor->register_handler(m_signalHandler.get(), ACE_Event_Handler::READ_MASK) != 0 ||
        m_reactor->register_handler(m_listenHandler.get(), ACE_Event_Handler::READ_MASK) != 0) {
        reason = "cannot start the event loop: " + errnoText(errno);
        close();
        return false;
    }

    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", m_options.socketMode);
    const std::string started =
        "listening on unix:" + shown(path) + " (mode " + mode + ") with a " +
        std::to_string(m_key->bits()) + "-bit RSA key; allowed uids: " +
        listOf(m_access.uids()) + "; allowed gids: " + listOf(m_access.gids()) + "; at most " +
        std::to_string(m_options.maxConnections) + " connections of " +
        std::to_string(m_options.requestTimeoutSeconds) + " s";
    RSAKEYD_LOG_INFO(started.c_str());
    if (m_access.allowsNobody()) {
        RSAKEYD_LOG_WARNING("no --allow-uid or --allow-gid given: every request will be refused");
    }
    return true;
}

int TKeyServer::run()
{
    int status = 0;
    while (!m_stopping) {
        const int result = m_reactor->handle_events();
        const int error = errno;
        m_finished.clear();
        if (result == -1 && error != EINTR) {
            RSAKEYD_LOG_ERROR(static_cast<unsigned int>(error), "the event loop failed");
            status = 1;
            break;
        }
    }
    close();
    return status;
}

void TKeyServer::acceptSome()
{
    const ACE_Time_Value timeout(m_options.requestTimeoutSeconds);
    for (int i = 0; i < kAcceptsPerTurn && !m_stopping; ++i) {
        ACE_LSOCK_Stream stream;
        if (m_acceptor->accept(stream) == -1) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                return;  // no more waiting
            }
            if (error == EINTR || error == ECONNABORTED || error == EPROTO) {
                continue;  // that one client is gone; the next may be there
            }
            // Out of descriptors or memory, or worse: the socket stays readable, so waiting a
            // moment instead of trying again at once keeps the loop from spinning.
            RSAKEYD_LOG_ERROR(static_cast<unsigned int>(error),
                              "cannot accept a connection; accepting pauses for a moment");
            pauseAccepting();
            return;
        }
        PeerCredentials peer;
        const bool peerKnown = readPeerCredentials(stream.get_handle(), peer);
        if (m_open.size() >= static_cast<std::size_t>(m_options.maxConnections)) {
            // The oldest connection is the one most likely to be stuck: it makes room.
            m_open.front()->cut("cut: the server is full");
        }
        ConnectionOwner& owner = *this;
        auto connection = std::make_unique<TKeyConnection>(
            owner, *m_reactor, stream.get_handle(), peer, peerKnown, m_access.allows(peer), m_key);
        const Connections::iterator place = m_open.insert(m_open.end(), std::move(connection));
        (*place)->setPlace(place);
        if (!(*place)->open(timeout)) {
            RSAKEYD_LOG_ERROR(static_cast<unsigned int>(errno),
                              "cannot watch a new connection; it is closed");
            m_open.erase(place);
        }
    }
}

void TKeyServer::pauseAccepting()
{
    if (m_acceptPaused) {
        return;
    }
    m_acceptPaused = true;
    m_reactor->suspend_handler(m_listenHandler.get());
    m_reactor->schedule_timer(m_listenHandler.get(), nullptr,
                              ACE_Time_Value(0, kAcceptPauseMilliseconds * 1000));
}

void TKeyServer::resumeAccepting()
{
    if (m_acceptPaused) {
        m_acceptPaused = false;
        m_reactor->resume_handler(m_listenHandler.get());
    }
}

void TKeyServer::reload()
{
    KeyFileResult loaded = loadKeyFile(m_options.keyFile);
    if (loaded.problem != KeyFileProblem::none) {
        RSAKEYD_LOG_ERROR(static_cast<unsigned int>(loaded.problem),
                          ("reload on SIGHUP failed, the old key stays: " + loaded.reason).c_str());
        return;
    }
    std::shared_ptr<const KeyAnswer> answer = KeyAnswer::make(loaded.key);
    if (!answer) {
        RSAKEYD_LOG_ERROR(0, "reload on SIGHUP failed, the old key stays: the key's answer "
                             "cannot be encoded");
        return;
    }
    if (!loaded.warning.empty()) {
        RSAKEYD_LOG_WARNING(loaded.warning.c_str());
    }
    // Connections already open answer with the key they were given; new ones get this one.
    m_key = std::move(answer);
    RSAKEYD_LOG_INFO(("reloaded the key file on SIGHUP: a " + std::to_string(m_key->bits()) +
                      "-bit RSA key")
                         .c_str());
}

void TKeyServer::stop(const char* why)
{
    if (!m_stopping) {
        RSAKEYD_LOG_INFO(why);
        m_stopping = true;
    }
}

void TKeyServer::connectionDone(TKeyConnection& connection)
{
    m_finished.splice(m_finished.end(), m_open, connection.place());
}

void TKeyServer::close()
{
    while (!m_open.empty()) {
        m_open.front()->cut("cut: the server is stopping");
    }
    m_finished.clear();
    if (m_reactor) {
        m_reactor->cancel_timer(m_listenHandler.get());
        m_reactor->remove_handler(m_listenHandler.get(), kLeaveQuietly);
        m_reactor->remove_handler(m_signalHandler.get(), kLeaveQuietly);
        m_reactor->close();
    }
    m_listenHandler.reset();
    m_signalHandler.reset();
    m_reactor.reset();
    m_reactorImpl.reset();
    if (m_acceptor) {
        m_acceptor->close();
        m_acceptor.reset();
    }
    if (m_socketBound) {
        // Only the socket file this server made: a file put there since is not ours to remove.
        // Before its inode is known (it vanished at once) the path is still the one just bound.
        struct stat status {};
        if (m_socketInode == 0 ||
            (::lstat(m_options.socketPath.c_str(), &status) == 0 &&
             status.st_dev == m_socketDevice && status.st_ino == m_socketInode)) {
            ::unlink(m_options.socketPath.c_str());
        }
        m_socketBound = false;
    }
    if (m_signalFd >= 0) {
        ::close(m_signalFd);
        m_signalFd = -1;
    }
    if (m_lockFd >= 0) {
        ::close(m_lockFd);
        m_lockFd = -1;
    }
}

}  // namespace rsakeyd
