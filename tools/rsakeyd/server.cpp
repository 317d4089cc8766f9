#include "server.h"

#include <ace/ACE.h>
#include <ace/Dev_Poll_Reactor.h>
#include <ace/INET_Addr.h>
#include <ace/LSOCK_Acceptor.h>
#include <ace/LSOCK_Stream.h>
#include <ace/Reactor.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Stream.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "keyd_limits.h"
#include "message_text.h"
#include "peer_stream.h"
#include "reactor_timer.h"
#include "record_writer.h"
#include "start_record.h"
#include "tls_context.h"
#include "tls_stream.h"

namespace rsakeyd {
namespace {

constexpr ACE_Reactor_Mask kLeaveQuietly =
    ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL;

}  // namespace

// The Unix socket in the event loop: accepts, and resumes accepting after a pause.
class TKeyServer::ListenHandler : public ACE_Event_Handler {
public:
    explicit ListenHandler(TKeyServer& server) : m_server(server) {}
    ACE_HANDLE get_handle() const override { return unixAcceptor.get_handle(); }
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

    std::string name;     // as the log names it: unix:PATH
    bool handed = false;  // the service manager's socket: never bound, locked or removed here
    ACE_LSOCK_Acceptor unixAcceptor;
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
        while (::read(m_server.m_signalFd, &info, sizeof info) ==
               static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGHUP) {
                // However many come during a reload, they make one more after it.
                if (!m_server.m_stopping) {
                    m_server.m_reload->request();
                }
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

TKeyServer::TKeyServer(const KeydOptions& options, StartCheck checked, HandedSockets handed)
    : m_options(options),
      m_access(options.allowUids, options.allowGids),
      m_subjects(options.allowSubjects),
      m_served(std::move(checked.key), std::move(checked.tls.context)),
      m_verifiedSources(kRememberedSources, std::chrono::seconds(kRememberedSourceSeconds)),
      m_exchangeRecords(kExchangeRecordsPerSecond,
                        std::chrono::milliseconds(kSummaryWindowMilliseconds),
                        kExchangeRecordGroups),
      m_tlsListening(static_cast<bool>(m_served.tls())),
      m_certificate(std::move(checked.tls.certificate)),
      m_descriptors(checked.descriptors),
      m_handed(std::move(handed)),
      m_unixPool(static_cast<std::size_t>(options.maxConnections))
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
    const bool tls = m_tlsListening;
    if (!openHandedSockets(reason) || (!m_options.socketPath.empty() && !openUnixSocket(reason)) ||
        !openTlsListeners(reason)) {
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
    m_reactorImpl = std::make_unique<ACE_Dev_Poll_Reactor>(static_cast<size_t>(m_descriptors),
                                                           /*restart=*/true);
    m_reactor = std::make_unique<ACE_Reactor>(m_reactorImpl.get());
    m_signalHandler = std::make_unique<SignalHandler>(*this, *m_reactor);
    // The status, sent to the service manager once a second when it changed; the exchanges'
    // records counted beyond their rate, once a window; and the end of a stop's grace, when
    // what is still open is cut.
    m_statusTimer = std::make_unique<rsakeyd::TimerHandler>(*m_reactor, [this] { sendStatus(); });
    m_stopTimer = std::make_unique<rsakeyd::TimerHandler>(*m_reactor, [this] { cutConnections(); });
    m_summaryTimer =
        std::make_unique<rsakeyd::TimerHandler>(*m_reactor, [this] { writeSummaries(false); });
    bool registered =
        m_reactorImpl->initialized() &&
        m_reactor->register_handler(m_signalHandler.get(), ACE_Event_Handler::READ_MASK) == 0;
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
    // The exchanges' records counted beyond their rate, on whichever thread, come out once a
    // window is over.
    const std::chrono::milliseconds window(kSummaryWindowMilliseconds);
    m_summaryTimerId = scheduleAfter(*m_reactor, m_summaryTimer.get(), window, window);
    if (m_summaryTimerId == -1) {
        reason = "cannot start the event loop's timer: " + errnoText(errno);
        close();
        return false;
    }
    m_reload = std::make_unique<TKeyReload>(
        m_options, tls, *m_reactor, [this](unsigned requests) { reloadStarted(requests); },
        [this](ReloadOutcome outcome) { reloadDone(std::move(outcome)); });
    if (tls && !startTls(reason)) {
        close();
        return false;
    }

    const std::shared_ptr<const KeyAnswer> key = m_served.key();
    ServedStart served;
    served.listeners = m_listenerNames;
    served.unixSocket = unixSocket;
    served.tls = tls;
    served.keyBits = key->bits();
    served.keyFingerprint = key->fingerprint();
    served.certificate = m_certificate;
    recordInfo(startRecord(m_options, served));
    if (unixSocket && m_access.allowsNobody()) {
        recordWarning("no --allow-uid or --allow-gid given: every request will be refused on the "
                      "Unix socket");
    }
    return true;
}

bool TKeyServer::openUnixSocket(std::string& reason)
{
    const int socket = m_socketFile.open(m_options.socketPath, m_options.socketMode, reason);
    if (socket < 0) {
        return false;
    }
    auto listener = std::make_unique<ListenHandler>(*this);
    listener->name = "unix:" + shown(m_options.socketPath);
    listener->unixAcceptor.set_handle(socket);
    char mode[16];
    (void)std::snprintf(mode, sizeof mode, " (mode %04o)", m_options.socketMode);
    m_listenerNames.push_back(listener->name + mode);
    m_listeners.push_back(std::move(listener));
    return true;
}

bool TKeyServer::openHandedSockets(std::string& reason)
{
    for (std::size_t i = 0; i < m_handed.sockets().size(); ++i) {
        const HandedSocket& socket = m_handed.sockets()[i];
        m_listenerNames.push_back(socket.address + " (handed over as " + quoted(socket.name) + ")");
        // Held by the server from here on; closing it here leaves the manager's copy.
        const int fd = m_handed.release(i);
        int enabled = 0;
        if (socket.kind == HandedSocket::Kind::unixStream) {
            auto listener = std::make_unique<ListenHandler>(*this);
            listener->name = socket.address;
            listener->handed = true;
            listener->unixAcceptor.set_handle(fd);
            enabled = listener->unixAcceptor.enable(ACE_NONBLOCK);
            m_listeners.push_back(std::move(listener));
        } else {
            m_tlsListeners.push_back(TTlsAcceptor::Listener{fd, socket.address});
            enabled = ACE::set_flags(fd, ACE_NONBLOCK);
        }
        if (enabled != 0) {
            reason = "cannot make the socket " + socket.address +
                     " of the service manager non-blocking: " + errnoText(errno);
            return false;
        }
    }
    return true;
}

bool TKeyServer::openTlsListeners(std::string& reason)
{
    for (const rsaapi_wire::HostPort& endpoint : m_options.tlsListens) {
        const std::string wanted =
            "tls:" + rsaapi_wire::formatHostPort(endpoint.host, endpoint.kind, endpoint.port);
        const int family = endpoint.kind == rsaapi_wire::HostKind::ipv6 ? AF_INET6 : AF_INET;
        ACE_INET_Addr address;
        if (address.set(endpoint.port, endpoint.host.c_str(), 1, family) != 0) {
            reason = "cannot use the address of " + wanted;
            return false;
        }
        ACE_SOCK_Acceptor acceptor;
        // An IPv6 socket takes IPv6 alone, so that [::] and 0.0.0.0 may be given side by side.
        if (acceptor.open(address, 1, family, kListenBacklog, 0, family == AF_INET6 ? 1 : 0) != 0) {
            reason = "cannot listen on " + wanted + ": " + errnoText(errno);
            return false;
        }
        // Held by the server from here on, whatever follows.
        const int fd = acceptor.get_handle();
        acceptor.set_handle(ACE_INVALID_HANDLE);
        m_tlsListeners.push_back(TTlsAcceptor::Listener{fd, wanted});
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
            ACE::set_flags(fd, ACE_NONBLOCK) != 0) {
            reason = "cannot set up the socket of " + wanted + ": " + errnoText(errno);
            return false;
        }
        // The port the system chose, when the options asked for any.
        const in_port_t port = family == AF_INET6
                                   ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                   : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port;
        m_tlsListeners.back().name =
            "tls:" + rsaapi_wire::formatHostPort(endpoint.host, endpoint.kind, ntohs(port));
        m_listenerNames.push_back(m_tlsListeners.back().name);
    }
    return true;
}

bool TKeyServer::startTls(std::string& reason)
{
    std::vector<TTlsWorker*> workers;
    for (int i = 0; i < m_options.tlsThreads; ++i) {
        m_workers.push_back(std::make_unique<TTlsWorker>(m_options, m_subjects, m_served,
                                                         m_verifiedSources, m_exchangeRecords,
                                                         m_exchanges, m_descriptors));
        workers.push_back(m_workers.back().get());
        if (!m_workers.back()->start(reason)) {
            return false;
        }
    }
    m_tlsAcceptor = std::make_unique<TTlsAcceptor>(std::move(m_tlsListeners), std::move(workers),
                                                   m_options.startups.perSource,
                                                   m_options.requestTimeoutSeconds, m_descriptors);
    m_tlsListeners.clear();
    return m_tlsAcceptor->start(reason);
}

int TKeyServer::run()
{
    int status = 0;
    m_statusSent = statusText();
    m_notifier.ready(m_statusSent);
    if (m_notifier.enabled()) {
        const std::chrono::seconds second(1);
        m_statusTimerId = scheduleAfter(*m_reactor, m_statusTimer.get(), second, second);
    }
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

bool TKeyServer::reloadUnderWay() const
{
    return m_reload && m_reload->running();
}

void TKeyServer::acceptSome(ListenHandler& listener)
{
    for (int i = 0; i < kAcceptsPerTurn && !m_stopping; ++i) {
        int error = 0;
        std::unique_ptr<PeerStream> stream = acceptOne(listener, error);
        if (stream) {
            m_unixPool.makeRoom("cut: the server is full");
            ConnectionOwner& owner = *this;
            TKeyConnection& connection = m_unixPool.add(std::make_unique<TKeyConnection>(
                owner, *m_reactor, std::move(stream), m_served.key()));
            if (!connection.open(ACE_Time_Value(m_options.requestTimeoutSeconds))) {
                recordError("cannot watch a new connection (" + errnoText(errno) +
                            "); it is closed");
                m_unixPool.release(connection, m_finished);
            }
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
    ACE_LSOCK_Stream stream;
    if (listener.unixAcceptor.accept(stream) == -1) {
        error = errno;
        return nullptr;
    }
    const ACE_HANDLE socket = stream.get_handle();
    PeerCredentials peer;
    const bool peerKnown = readPeerCredentials(socket, peer);
    auto accepted = std::make_unique<UnixPeerStream>(socket, peer, peerKnown, m_access);
    if (ACE::set_flags(socket, ACE_NONBLOCK) != 0) {
        recordError("cannot make a new connection non-blocking (" + errnoText(errno) +
                    "); it is closed");
        return nullptr;
    }
    return accepted;
}

void TKeyServer::writeSummaries(bool all)
{
    for (const std::string& text : m_exchangeRecords.take(ExchangeRecords::Clock::now(), all)) {
        recordInfo(text);
    }
}

void TKeyServer::connectionEstablished(TKeyConnection&)
{
    // A Unix connection is up as it is accepted, in the one pool it stays in.
}

void TKeyServer::pauseAccepting(ListenHandler& listener)
{
    if (listener.paused) {
        return;
    }
    listener.paused = true;
    m_reactor->suspend_handler(&listener);
    scheduleAfter(*m_reactor, &listener, std::chrono::milliseconds(kAcceptPauseMilliseconds));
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
    const std::shared_ptr<const KeyAnswer> key = m_served.key();
    const unsigned long long exchanges = m_exchanges.load(std::memory_order_relaxed);
    const std::string fingerprint =
        key->fingerprint().empty() ? std::string() : " " + key->fingerprint();
    std::string text = "serving a " + std::to_string(key->bits()) + "-bit RSA key" + fingerprint +
                       "; " + std::to_string(exchanges) +
                       (exchanges == 1 ? " exchange" : " exchanges") + " served";
    if (!m_reloadRefused.empty()) {
        text += "; last reload refused: " + m_reloadRefused;
    }
    return text;
}

void TKeyServer::sendStatus()
{
    if (m_stopping || (m_reload && m_reload->running())) {
        return;  // the stop's, or the reload's end, says what follows
    }
    const std::string text = statusText();
    if (text != m_statusSent) {
        m_statusSent = text;
        m_notifier.status(text);
    }
}

void TKeyServer::reloadStarted(unsigned requests)
{
    recordInfo(requests > 1
                   ? "reloading the files on SIGHUP, once for the " + std::to_string(requests) +
                         " SIGHUPs that came during the last reload"
                   : std::string("reloading the files on SIGHUP"));
    m_notifier.reloading("reloading the key file");
}

void TKeyServer::reloadDone(ReloadOutcome outcome)
{
    if (m_stopping) {
        return;  // the stop has begun; the next server reads the files
    }
    // With the start's checks (start_checks.h); what they refuse keeps the old file, and the
    // status says why until a reload takes everything.
    std::vector<std::string> refused;
    CheckedKey& checked = outcome.key;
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
        const std::shared_ptr<const KeyAnswer> key = checked.answer;
        // Connections already open answer with the key they were given; new ones get this one.
        m_served.setKey(std::move(checked.answer));
        recordInfo("reloaded the key file on SIGHUP: a " + std::to_string(key->bits()) +
                   "-bit RSA key " + key->fingerprint());
    }

    if (outcome.tls) {
        // Handshakes under way go on with the files they started with; new ones get these.
        TlsContextResult& made = *outcome.tls;
        if (!made.context) {
            recordError("reload of the TLS files on SIGHUP failed, the old ones stay: " +
                        ownCodeText(made.code, codeMeaning(made.code)) + ": " + made.reason);
            refused.push_back(made.reason);
        } else {
            if (!made.warning.empty()) {
                recordWarning(made.warning);
            }
            m_served.setTls(std::move(made.context));
            recordInfo("reloaded the TLS files on SIGHUP: server certificate " + made.certificate);
        }
    }
    m_reloadRefused = joined(refused, "; ");
    m_statusSent = statusText();
    m_notifier.ready(m_statusSent);
}

void TKeyServer::stop(const char* why)
{
    if (m_stopping) {
        return;
    }
    m_stopping = true;
    // At once: what comes after this waits in a handed-over socket's queue for the next server.
    closeListeners();
    if (m_tlsAcceptor) {
        m_tlsAcceptor->stop();
    }
    recordInfo(why);
    m_notifier.stopping(why);
    // A reload under way is not waited for: its outcome would not be served.
    if (m_reload) {
        m_reload->abandon();
    }
    for (const auto& worker : m_workers) {
        worker->stop();
    }
    if (!idle() && scheduleAfter(*m_reactor, m_stopTimer.get(),
                                 std::chrono::milliseconds(kStopGraceMilliseconds)) == -1) {
        cutConnections();
    }
}

bool TKeyServer::idle() const
{
    return m_unixPool.empty();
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
    }
    m_listeners.clear();
    for (const TTlsAcceptor::Listener& listener : m_tlsListeners) {
        ::close(listener.socket);
    }
    m_tlsListeners.clear();
}

void TKeyServer::stopTls()
{
    // The acceptor first, so that nothing more is handed over; each TLS thread then ends within
    // its stop's grace.
    m_tlsAcceptor.reset();
    for (const auto& worker : m_workers) {
        worker->stop();
    }
    for (const auto& worker : m_workers) {
        worker->join();
    }
    m_workers.clear();
}

void TKeyServer::connectionDone(TKeyConnection& connection, const std::string& outcome,
                                const std::string& record)
{
    // An exchange: its own record up to a rate, beyond it counted by peer and outcome.
    writeSummaries(false);
    if (m_exchangeRecords.note(peerHolder(connection.describePeer()), outcome,
                               ExchangeRecords::Clock::now(), std::chrono::system_clock::now())) {
        recordInfo(record);
    }
    if (connection.established()) {
        m_exchanges.fetch_add(1, std::memory_order_relaxed);
    }
    if (connection.pool() != nullptr) {
        connection.pool()->release(connection, m_finished);
    }
}

void TKeyServer::cutConnections()
{
    m_unixPool.cutAll("cut: the server is stopping");
}

void TKeyServer::close()
{
    cutConnections();
    m_finished.clear();
    stopTls();
    // Every thread that counts exchanges has ended.
    writeSummaries(true);
    if (m_reload) {
        m_reload->abandon();
    }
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
    // The socket file once nothing listens there, and the lock with it.
    m_socketFile.remove();
    if (m_signalFd >= 0) {
        ::close(m_signalFd);
        m_signalFd = -1;
    }
}

}  // namespace rsakeyd
