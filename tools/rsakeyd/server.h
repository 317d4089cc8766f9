// The key server: one event loop (an ACE reactor on epoll) that owns the listening sockets (a
// Unix socket, TLS addresses, or both: its own, or those a service manager handed over), the
// signals and every connection, each in the pool of its listener and phase (connection_pool.h),
// and tells the service manager, when there is one, how it is. Single-threaded: everything
// below runs on the thread of run().
#ifndef RSAKEYD_SERVER_H
#define RSAKEYD_SERVER_H

#include <sys/resource.h>
#include <sys/types.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "access.h"
#include "connection.h"
#include "connection_pool.h"
#include "exchange_records.h"
#include "options.h"
#include "record_summary.h"
#include "request_reader.h"
#include "service_manager.h"
#include "source_memory.h"
#include "start_checks.h"

class ACE_Reactor;
class ACE_Dev_Poll_Reactor;

namespace rsakeyd {

class TKeyServer : private ConnectionOwner {
public:
    // The server for `options` and the sockets the service manager handed over (served beside
    // those of `options`), with what the start's checks of them made (start_checks.h, with no
    // problem): the key it answers with until a reload replaces it, the TLS settings, and the
    // descriptor limit set.
    TKeyServer(const KeydOptions& options, StartCheck checked,
               HandedSockets handed = HandedSockets());
    ~TKeyServer();
    TKeyServer(const TKeyServer&) = delete;
    TKeyServer& operator=(const TKeyServer&) = delete;

    // Takes the socket path (refusing a live server there, replacing a stale socket file),
    // listens, takes the handed-over sockets as they are (never binding, locking or removing
    // them), and sets up the signals, which the caller must have blocked in every thread
    // (blockedSignals()). False with a one-line `reason` when it cannot; nothing is left behind.
    bool open(std::string& reason);

    // Tells the service manager it is ready and serves until SIGTERM or SIGINT. Then it stops
    // accepting at once (new clients of a handed-over socket wait in its queue for the next
    // server), answers the connections whose request arrives within kStopGraceMilliseconds,
    // cuts the rest, and removes the socket file it made (a handed-over one stays, for the
    // manager). Returns the exit status: 0 after a signal, 1 when the event loop failed.
    int run();

    // The signals the server takes through its event loop: SIGTERM, SIGINT, SIGHUP.
    static const sigset_t& blockedSignals();

private:
    class ListenHandler;
    class SignalHandler;
    class SummaryTimer;
    class StatusTimer;
    class StopTimer;
    using Connections = TConnectionPool::Connections;

    bool openUnixSocket(std::string& reason);
    bool openTlsListeners(std::string& reason);
    bool openHandedSockets(std::string& reason);
    void acceptSome(ListenHandler& listener);
    std::unique_ptr<PeerStream> acceptOne(ListenHandler& listener, int& error);
    void admit(std::unique_ptr<PeerStream> stream, TConnectionPool& pool);
    // Whether a new TLS connection from `source` may begin its handshake (the startups pool's
    // admission, with the sources remembered); a refusal is counted for its summary.
    bool admitStartup(const std::string& source);
    // A new TLS connection from `source` refused before its handshake, for `verdict`.
    void refuse(const std::string& source, StartupVerdict verdict);
    // Writes the summaries that are due (all of them with `all`), and sets the timer for the
    // next one.
    void writeSummaries(bool all);
    void scheduleSummary(const RecordSummary& summary);
    void scheduleSummary(bool holding, RecordSummary::Clock::time_point due);
    void pauseAccepting(ListenHandler& listener);
    void resumeAccepting(ListenHandler& listener);
    void reload();
    void reloadFiles();
    // The service manager's status line: the key served and the exchanges so far.
    std::string statusText() const;
    // Sends the status at most once a second: now, or when the second since the last is over.
    void scheduleStatus();
    void stop(const char* why);
    // Every connection is done: the stop may end the event loop.
    bool idle() const;
    // Cuts every connection still open, as the server stops.
    void cutConnections();
    void closeListeners();
    void close();
    void connectionEstablished(TKeyConnection& connection) override;
    void connectionDone(TKeyConnection& connection, const std::string& outcome,
                        const std::string& record) override;

    KeydOptions m_options;
    AccessPolicy m_access;
    SubjectPolicy m_subjects;
    std::shared_ptr<const KeyAnswer> m_key;
    std::shared_ptr<SSL_CTX> m_tls;  // null without TLS listeners
    std::string m_certificate;       // the server certificate, as the start record names it
    rlim_t m_descriptors = 0;        // the descriptor limit the start set
    // Why the last reload refused a file (the old one stays); empty after one that took all.
    std::string m_reloadRefused;
    HandedSockets m_handed;          // until open() takes them
    TServiceNotifier m_notifier;

    std::unique_ptr<ACE_Dev_Poll_Reactor> m_reactorImpl;
    std::unique_ptr<ACE_Reactor> m_reactor;
    std::vector<std::unique_ptr<ListenHandler>> m_listeners;
    std::unique_ptr<SignalHandler> m_signalHandler;
    std::unique_ptr<SummaryTimer> m_summaryTimer;
    long m_summaryTimerId = -1;
    std::unique_ptr<StatusTimer> m_statusTimer;
    long m_statusTimerId = -1;
    std::unique_ptr<StopTimer> m_stopTimer;
    RecordSummary::Clock::time_point m_statusSent{};
    unsigned long long m_exchanges = 0;  // past their handshake (every Unix one), and finished
    int m_lockFd = -1;
    int m_signalFd = -1;
    bool m_socketBound = false;
    dev_t m_socketDevice = 0;
    ino_t m_socketInode = 0;

    TConnectionPool m_unixPool;  // the Unix socket's connections
    TStartupPool m_startups;     // TLS connections in their handshake
    TConnectionPool m_tlsPool;   // TLS connections past it
    SourceMemory m_verifiedSources;  // sources of recent verified handshakes; locked inside
    Connections m_finished;      // done this turn; destroyed after it
    // Records of new TLS connections refused, and of those that ended in their handshake.
    RecordSummary m_refusals;
    RecordSummary m_startupEnds;
    // Records of exchanges: each up to a rate, then counted by peer and outcome; locked inside.
    ExchangeRecords m_exchangeRecords;
    bool m_stopping = false;
};

}  // namespace rsakeyd

#endif  // RSAKEYD_SERVER_H
