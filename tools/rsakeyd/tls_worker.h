// One TLS thread of the key server: an event loop of its own (an ACE reactor on epoll) that owns
// the TLS connections handed to it, from admission to their end, in pools of its own (a startups
// pool and a pool of connections past their handshake, connection_pool.h), with its own summaries
// of refusals. The acceptor (tls_acceptor.h) hands it every connection of the sources that fall
// to it, so a source's bounds are counted whole in one place. Everything of the worker runs on
// its thread, apart from handOver() (the acceptor's thread) and stop() (any thread). The table of
// remembered sources and the exchanges' records are shared by every thread (each locked inside).
#ifndef RSAKEYD_TLS_WORKER_H
#define RSAKEYD_TLS_WORKER_H

#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "access.h"
#include "connection.h"
#include "connection_pool.h"
#include "exchange_records.h"
#include "options.h"
#include "reactor_timer.h"
#include "record_summary.h"
#include "served_files.h"
#include "source_memory.h"

class ACE_Reactor;
class ACE_Dev_Poll_Reactor;

namespace rsakeyd {

class TTlsWorker final : private ConnectionOwner {
public:
    // A worker with the limits of `options`, answering with what `served` holds, letting in
    // during a flood the sources `verified` remembers (and remembering there those it verifies),
    // keeping the exchanges' records within their rate in `records` (whose counted records the
    // main loop writes), counting the exchanges past their handshake in `exchanges`; its event
    // loop holds descriptors below `descriptors`. Everything given must outlive the worker.
    TTlsWorker(const KeydOptions& options, const SubjectPolicy& subjects, const ServedFiles& served,
               SourceMemory& verified, ExchangeRecords& records,
               std::atomic<unsigned long long>& exchanges, rlim_t descriptors);
    // Stops the thread as stop() does, when that was not asked yet, and joins it.
    ~TTlsWorker();
    TTlsWorker(const TTlsWorker&) = delete;
    TTlsWorker& operator=(const TTlsWorker&) = delete;

    // Makes the queue of handed connections and the event loop, and starts the thread. False with
    // a one-line `reason` when it cannot.
    bool start(std::string& reason);

    // From the acceptor's thread: a new connection, its socket (which the worker owns from here
    // on) and its peer's address, at the end of the worker's queue. False when the queue has no
    // room: the caller keeps the socket (and closes it).
    bool handOver(int socket, const sockaddr_storage& address, socklen_t length);
    // From any thread: the hand-offs taken from the queue so far, in their order.
    unsigned long long taken() const { return m_taken.load(std::memory_order_acquire); }

    // From any thread, once no more connections are handed over: answers the connections whose
    // request arrives within kStopGraceMilliseconds, cuts the rest, writes the summaries held
    // back, and ends the thread.
    void stop();
    // Waits for the thread's end (after stop()).
    void join();

private:
    class HandOffHandler;
    class StopHandler;
    struct HandOff;

    void run();
    void takeHandOffs();
    void take(const HandOff& handOff);
    // Whether a new connection from `source` may begin its handshake (the startups pool's
    // admission, with the sources remembered); a refusal is counted for its summary.
    bool admitStartup(const std::string& source);
    void refuse(const std::string& source, StartupVerdict verdict);
    void writeSummaries(bool all);
    void scheduleSummary(const RecordSummary& summary);
    void beginStop();
    bool idle() const;
    void cutConnections();
    void connectionEstablished(TKeyConnection& connection) override;
    void connectionDone(TKeyConnection& connection, const std::string& outcome,
                        const std::string& record) override;

    const KeydOptions& m_options;
    const SubjectPolicy& m_subjects;
    const ServedFiles& m_served;
    SourceMemory& m_verifiedSources;
    ExchangeRecords& m_exchangeRecords;
    std::atomic<unsigned long long>& m_exchanges;
    const rlim_t m_descriptors;

    int m_handOffRead = -1;
    int m_handOffWrite = -1;
    std::unique_ptr<ACE_Dev_Poll_Reactor> m_reactorImpl;
    std::unique_ptr<ACE_Reactor> m_reactor;
    std::unique_ptr<HandOffHandler> m_handOffHandler;
    std::unique_ptr<StopHandler> m_stopHandler;
    std::unique_ptr<rsakeyd::TimerHandler> m_summaryTimer;
    long m_summaryTimerId = -1;
    std::unique_ptr<rsakeyd::TimerHandler> m_graceTimer;
    std::thread m_thread;
    std::atomic<bool> m_stopAsked{false};
    std::atomic<unsigned long long> m_taken{0};  // hand-offs read from the queue

    TStartupPool m_startups;                  // connections in their handshake
    TConnectionPool m_tlsPool;                // connections past it
    TConnectionPool::Connections m_finished;  // done this turn; destroyed after it
    // Records of new connections refused, and of those that ended in their handshake.
    RecordSummary m_refusals;
    RecordSummary m_startupEnds;
    bool m_stopping = false;
};

}  // namespace rsakeyd

#endif  // RSAKEYD_TLS_WORKER_H
