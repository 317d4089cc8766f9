// The key server. Its event loop (an ACE reactor on epoll, on the thread of run()) owns the Unix
// socket (its own, whose file socket_file.h takes and removes, or one a service manager handed
// over) and its connections, the signals, and what the service manager is told. TLS never runs
// there: the TLS addresses are accepted on a thread of their own (tls_acceptor.h), which hands
// every connection to one of --tls-threads TLS threads (tls_worker.h), the one of its source
// (new sources in turn), and that thread owns it to its end, in pools of its own
// (connection_pool.h). A handshake, the costliest thing a stranger can make the server do, so
// never delays a Unix client, and the handshakes of many sources use as many cores. Why a thread
// per source rather than any free thread: a source's bounds stay whole in one place with no lock,
// and a flood from one source takes one TLS thread's time at most. The limits of the pools hold
// for each TLS thread, as nginx's worker_connections do. The answer and the TLS settings are
// immutable and shared by every thread (served_files.h); a reload reads and checks the new files
// on a thread of its own (key_reload.h) and swaps them in whole.
#ifndef RSAKEYD_SERVER_H
#define RSAKEYD_SERVER_H

#include <sys/resource.h>
#include <sys/types.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include <atomic>

#include "access.h"
#include "connection.h"
#include "connection_pool.h"
#include "exchange_records.h"
#include "key_reload.h"
#include "options.h"
#include "reactor_timer.h"
#include "record_summary.h"
#include "request_reader.h"
#include "served_files.h"
#include "service_manager.h"
#include "socket_file.h"
#include "source_memory.h"
#include "start_checks.h"
#include "tls_acceptor.h"
#include "tls_worker.h"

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
    // manager). A reload under way is not waited for (see reloadUnderWay()). Returns the exit
    // status: 0 after a signal, 1 when the event loop failed.
    int run();

    // After run(): a reload's thread is still reading files. The process must then end without
    // running its exit handlers (std::_Exit), which would pull the crypto library from under it;
    // everything of the server is closed already.
    bool reloadUnderWay() const;

    // The signals the server takes through its event loop: SIGTERM, SIGINT, SIGHUP.
    static const sigset_t& blockedSignals();

private:
    class ListenHandler;
    class SignalHandler;
    using Connections = TConnectionPool::Connections;

    bool openUnixSocket(std::string& reason);
    bool openTlsListeners(std::string& reason);
    bool openHandedSockets(std::string& reason);
    // The TLS threads and the acceptor that hands them the TLS listeners' connections.
    bool startTls(std::string& reason);
    void acceptSome(ListenHandler& listener);
    std::unique_ptr<PeerStream> acceptOne(ListenHandler& listener, int& error);
    // Writes the exchanges' records that are due (all of them with `all`): the main loop's timer
    // does, once a window, whichever thread counted them.
    void writeSummaries(bool all);
    void pauseAccepting(ListenHandler& listener);
    void resumeAccepting(ListenHandler& listener);
    // A reload begins (answering `requests` SIGHUPs), and one is done: its outcome swapped in.
    void reloadStarted(unsigned requests);
    void reloadDone(ReloadOutcome outcome);
    // The service manager's status line: the key served and the exchanges so far.
    std::string statusText() const;
    // Sends the status when it changed, at most once a second.
    void sendStatus();
    void stop(const char* why);
    // Every connection of the Unix socket is done: the stop may end the event loop.
    bool idle() const;
    // Cuts every connection still open, as the server stops.
    void cutConnections();
    void closeListeners();
    // Ends the TLS threads: the acceptor at once, the TLS threads after their stop's grace.
    void stopTls();
    void close();
    void connectionEstablished(TKeyConnection& connection) override;
    void connectionDone(TKeyConnection& connection, const std::string& outcome,
                        const std::string& record) override;

    KeydOptions m_options;
    AccessPolicy m_access;
    SubjectPolicy m_subjects;
    ServedFiles m_served;  // the answer and the TLS settings (none without TLS listeners)
    // Sources of recent verified handshakes, shared by the TLS threads; locked inside.
    SourceMemory m_verifiedSources;
    // Records of exchanges on every thread: each up to a rate, then counted by peer and outcome;
    // locked inside.
    ExchangeRecords m_exchangeRecords;
    const bool m_tlsListening;  // TLS settings were made at start
    std::string m_certificate;  // the server certificate, as the start record names it
    rlim_t m_descriptors = 0;   // the descriptor limit the start set
    // Why the last reload refused a file (the old one stays); empty after one that took all.
    std::string m_reloadRefused;
    HandedSockets m_handed;  // until open() takes them
    TServiceNotifier m_notifier;

    std::unique_ptr<ACE_Dev_Poll_Reactor> m_reactorImpl;
    std::unique_ptr<ACE_Reactor> m_reactor;
    std::vector<std::unique_ptr<ListenHandler>> m_listeners;  // the Unix socket's
    std::vector<TTlsAcceptor::Listener> m_tlsListeners;       // until startTls() takes them
    std::vector<std::string> m_listenerNames;  // every listener, as the start record names it
    std::unique_ptr<SignalHandler> m_signalHandler;
    std::unique_ptr<rsakeyd::TimerHandler> m_statusTimer;
    long m_statusTimerId = -1;
    std::unique_ptr<rsakeyd::TimerHandler> m_stopTimer;
    std::unique_ptr<rsakeyd::TimerHandler> m_summaryTimer;
    long m_summaryTimerId = -1;
    std::string m_statusSent;  // the status line the service manager has
    // Exchanges past their handshake (every Unix one), and finished, on every thread.
    std::atomic<unsigned long long> m_exchanges{0};
    std::vector<std::unique_ptr<TTlsWorker>> m_workers;
    std::unique_ptr<TTlsAcceptor> m_tlsAcceptor;
    std::unique_ptr<TKeyReload> m_reload;
    SocketFile m_socketFile;  // the socket file of the options' path, when it has one
    int m_signalFd = -1;

    TConnectionPool m_unixPool;  // the Unix socket's connections
    Connections m_finished;      // done this turn; destroyed after it
    bool m_stopping = false;
};

}  // namespace rsakeyd

#endif  // RSAKEYD_SERVER_H
