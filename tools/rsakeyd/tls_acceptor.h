// The TLS listening sockets on a thread of their own: accepts each new connection and hands it
// to the TLS thread of its source (tls_worker.h), new sources in turn, so that the handshakes of
// many sources spread over the TLS threads while every connection of one source meets the same
// pools and bounds.
// Accepting costs the server the same whatever a peer sends; everything that costs more is the
// TLS threads'. Its thread runs everything of it, apart from start() and stop().
#ifndef RSAKEYD_TLS_ACCEPTOR_H
#define RSAKEYD_TLS_ACCEPTOR_H

#include <sys/resource.h>

#include <sys/socket.h>

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "reactor_timer.h"
#include "record_summary.h"
#include "tls_worker.h"

class ACE_Reactor;
class ACE_Dev_Poll_Reactor;

namespace rsakeyd {

class TTlsAcceptor {
public:
    // A listening TCP socket, non-blocking, owned by the acceptor once given (a handed-over one
    // included: closing it here leaves the service manager's).
    struct Listener {
        int socket = -1;
        std::string name;  // as the log names it, tls:ADDRESS:PORT
    };

    // The acceptor of `listeners`, handing connections to `workers` (which outlive it), at most
    // `perSource` of one source waiting in a worker's queue, for connections that live at most
    // `requestTimeoutSeconds` (and their linger); its event loop holds descriptors below
    // `descriptors`.
    TTlsAcceptor(std::vector<Listener> listeners, const std::vector<TTlsWorker*>& workers,
                 int perSource, int requestTimeoutSeconds, rlim_t descriptors);
    // As stop(), and closes the sockets of an acceptor never started.
    ~TTlsAcceptor();
    TTlsAcceptor(const TTlsAcceptor&) = delete;
    TTlsAcceptor& operator=(const TTlsAcceptor&) = delete;

    // Starts the event loop's thread. False with a one-line `reason` when it cannot.
    bool start(std::string& reason);
    // From any thread: stops accepting and returns once every listening socket is closed (new
    // clients of a handed-over socket wait in its queue for the next server) and nothing more
    // is handed over.
    void stop();

private:
    class AcceptHandler;

    // What waits in a worker's queue, as far as the acceptor knows it: the sources in their
    // order, and how many of each, up to the hand-offs the worker has taken.
    struct Queue {
        TTlsWorker* worker = nullptr;
        std::deque<std::string> sources;
        std::unordered_map<std::string, int> perSource;
        unsigned long long handed = 0;
    };

    // The TLS thread a source's connections go to (an index of m_queues): a source seen within
    // m_hold keeps its thread, since every connection it may still have there is younger; a new
    // one takes the next thread in turn, so that a few client hosts spread evenly. At most
    // kRoutedSources are remembered; past that, a new source's thread comes from a hash of it.
    std::size_t workerOf(const std::string& source, RecordSummary::Clock::time_point now);

    void run();
    void acceptSome(AcceptHandler& listener);
    // Hands a new connection to the worker of its source, or closes it when that worker's
    // queue is full or holds the source's bound already.
    void handOver(int socket, const sockaddr_storage& address, socklen_t length);
    void drop(const std::string& source, const char* reason);
    void writeSummary(bool all);

    std::vector<std::unique_ptr<AcceptHandler>> m_listeners;
    std::vector<Queue> m_queues;  // one a worker
    const int m_perSource;
    struct Route {
        std::size_t worker = 0;
        RecordSummary::Clock::time_point seen;
    };
    std::unordered_map<std::string, Route> m_routes;
    std::size_t m_nextWorker = 0;
    RecordSummary::Clock::time_point m_swept{};
    const RecordSummary::Clock::duration m_hold;
    const rlim_t m_descriptors;
    std::unique_ptr<ACE_Dev_Poll_Reactor> m_reactorImpl;
    std::unique_ptr<ACE_Reactor> m_reactor;
    std::unique_ptr<rsakeyd::TimerHandler> m_summaryTimer;
    long m_summaryTimerId = -1;
    std::thread m_thread;
    // New connections closed at once, before their TLS thread saw them.
    RecordSummary m_drops;
};

}  // namespace rsakeyd

#endif  // RSAKEYD_TLS_ACCEPTOR_H
