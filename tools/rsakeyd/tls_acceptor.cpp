#include "tls_acceptor.h"

#include <ace/Dev_Poll_Reactor.h>
#include <ace/Reactor.h>
#include <ace/Thread.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <iterator>
#include <system_error>
#include <utility>

#include "connection_pool.h"
#include "keyd_limits.h"
#include "message_text.h"
#include "reactor_timer.h"
#include "record_writer.h"

namespace rsakeyd {
namespace {

constexpr ACE_Reactor_Mask kLeaveQuietly =
    ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL;

}  // namespace

// One listening socket in the acceptor's event loop: accepts, and resumes after a pause.
class TTlsAcceptor::AcceptHandler : public ACE_Event_Handler {
public:
    AcceptHandler(TTlsAcceptor& acceptor, Listener listener)
        : listener(std::move(listener)), m_acceptor(acceptor)
    {
    }
    ~AcceptHandler() override
    {
        if (listener.socket >= 0) {
            ::close(listener.socket);
        }
    }
    ACE_HANDLE get_handle() const override { return listener.socket; }
    int handle_input(ACE_HANDLE) override
    {
        m_acceptor.acceptSome(*this);
        return 0;
    }
    int handle_timeout(const ACE_Time_Value&, const void*) override
    {
        paused = false;
        reactor()->resume_handler(this);
        return 0;
    }

    Listener listener;
    bool paused = false;

private:
    TTlsAcceptor& m_acceptor;
};

TTlsAcceptor::TTlsAcceptor(std::vector<Listener> listeners, const std::vector<TTlsWorker*>& workers,
                           int perSource, int requestTimeoutSeconds, rlim_t descriptors)
    : m_perSource(perSource),
      m_hold(std::chrono::seconds(requestTimeoutSeconds) +
             std::chrono::milliseconds(kTlsLingerMilliseconds + kSourceRouteMarginMilliseconds)),
      m_descriptors(descriptors),
      m_drops("TLS connections refused before their handshake", 0,
              std::chrono::milliseconds(kSummaryWindowMilliseconds))
{
    for (Listener& listener : listeners) {
        m_listeners.push_back(std::make_unique<AcceptHandler>(*this, std::move(listener)));
    }
    for (TTlsWorker* worker : workers) {
        m_queues.emplace_back();
        m_queues.back().worker = worker;
    }
}

TTlsAcceptor::~TTlsAcceptor()
{
    stop();
    // Left registered only when the thread never ran.
    for (const auto& listener : m_listeners) {
        if (m_reactor) {
            m_reactor->remove_handler(listener.get(), kLeaveQuietly);
        }
    }
    m_listeners.clear();
    if (m_reactor) {
        m_reactor->close();
    }
}

bool TTlsAcceptor::start(std::string& reason)
{
    // A wait the kernel interrupts (a stop and continue) is waited again, not reported.
    m_reactorImpl = std::make_unique<ACE_Dev_Poll_Reactor>(static_cast<size_t>(m_descriptors),
                                                           /*restart=*/true);
    m_reactor = std::make_unique<ACE_Reactor>(m_reactorImpl.get());
    // The summary of dropped connections, written once its window is over.
    m_summaryTimer = std::make_unique<rsakeyd::TimerHandler>(*m_reactor, [this] {
        m_summaryTimerId = -1;  // a timer that fired is gone
        writeSummary(false);
    });
    bool registered = m_reactorImpl->initialized();
    for (const auto& listener : m_listeners) {
        listener->reactor(m_reactor.get());
        registered = registered &&
                     m_reactor->register_handler(listener.get(), ACE_Event_Handler::READ_MASK) == 0;
    }
    if (!registered) {
        reason = "cannot start the event loop of the TLS listeners: " + errnoText(errno);
        return false;
    }
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
        reason = std::string("cannot start the thread of the TLS listeners: ") + error.what();
        return false;
    }
    return true;
}

void TTlsAcceptor::stop()
{
    if (!m_thread.joinable()) {
        return;
    }
    m_reactor->end_reactor_event_loop();
    m_thread.join();
}

void TTlsAcceptor::run()
{
    m_reactor->owner(ACE_Thread::self());
    while (!m_reactor->reactor_event_loop_done()) {
        if (m_reactor->handle_events() == -1 && errno != EINTR &&
            !m_reactor->reactor_event_loop_done()) {
            recordError("the event loop of the TLS listeners failed: " + errnoText(errno) +
                        "; TLS accepts no more connections");
            break;
        }
    }
    for (const auto& listener : m_listeners) {
        m_reactor->cancel_timer(listener.get());
        m_reactor->remove_handler(listener.get(), kLeaveQuietly);
    }
    m_listeners.clear();  // closes the sockets
    if (m_summaryTimerId != -1) {
        m_reactor->cancel_timer(m_summaryTimerId, nullptr, 1);
        m_summaryTimerId = -1;
    }
    writeSummary(true);
}

void TTlsAcceptor::acceptSome(AcceptHandler& listener)
{
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int socket =
            ::accept4(listener.listener.socket, reinterpret_cast<sockaddr*>(&address), &length,
                      SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket >= 0) {
            handOver(socket, address, length);
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return;  // no more waiting
        }
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) {
            continue;  // that one client is gone; the next may be there
        }
        // Out of descriptors or memory, or worse: the socket stays readable, so waiting a
        // moment instead of trying again at once keeps the loop from spinning.
        recordError("cannot accept a connection on " + listener.listener.name + ": " +
                    errnoText(error) + "; accepting there pauses for a moment");
        if (!listener.paused) {
            listener.paused = true;
            m_reactor->suspend_handler(&listener);
            scheduleAfter(*m_reactor, &listener,
                          std::chrono::milliseconds(kAcceptPauseMilliseconds));
        }
        return;
    }
}

void TTlsAcceptor::handOver(int socket, const sockaddr_storage& address, socklen_t length)
{
    // Every connection of a source to the same thread, whose pools count it whole.
    std::string source = sourceOfAddress(reinterpret_cast<const sockaddr*>(&address));
    Queue& queue = m_queues[workerOf(source, RecordSummary::Clock::now())];
    // What the worker took has left the queue.
    const unsigned long long taken = queue.worker->taken();
    while (!queue.sources.empty() && queue.handed - queue.sources.size() < taken) {
        const auto found = queue.perSource.find(queue.sources.front());
        if (found != queue.perSource.end() && --found->second <= 0) {
            queue.perSource.erase(found);
        }
        queue.sources.pop_front();
    }
    // Waiting connections count against the source's bound, so a flood from one source cannot
    // fill the queue before the others.
    const char* refusal = nullptr;
    if (queue.sources.size() >= static_cast<std::size_t>(kHandOffQueueConnections)) {
        refusal = "its TLS thread has a whole queue of new connections waiting";
    } else if (queue.perSource[source] >= m_perSource) {
        refusal = refusalText(StartupVerdict::sourceFull);
    } else if (!queue.worker->handOver(socket, address, length)) {
        refusal = "its TLS thread cannot take it";
    }
    if (refusal != nullptr) {
        if (queue.perSource[source] == 0) {
            queue.perSource.erase(source);
        }
        ::close(socket);
        drop(source, refusal);
        return;
    }
    ++queue.perSource[source];
    queue.sources.push_back(std::move(source));
    ++queue.handed;
}

std::size_t TTlsAcceptor::workerOf(const std::string& source, RecordSummary::Clock::time_point now)
{
    const auto found = m_routes.find(source);
    if (found != m_routes.end()) {
        found->second.seen = now;
        return found->second.worker;
    }
    if (m_routes.size() >= kRoutedSources && now - m_swept >= std::chrono::seconds(1)) {
        // Those not seen for the hold have no connection left on their thread. At most once a
        // second, so that a flood of new sources costs no sweep each.
        m_swept = now;
        for (auto route = m_routes.begin(); route != m_routes.end();) {
            route = now - route->second.seen > m_hold ? m_routes.erase(route) : std::next(route);
        }
    }
    if (m_routes.size() >= kRoutedSources) {
        return std::hash<std::string>()(source) % m_queues.size();
    }
    const std::size_t worker = m_nextWorker;
    m_nextWorker = (m_nextWorker + 1) % m_queues.size();
    m_routes.emplace(source, Route{worker, now});
    return worker;
}

void TTlsAcceptor::drop(const std::string& source, const char* reason)
{
    writeSummary(false);
    m_drops.note(source, reason, RecordSummary::Clock::now());
    writeSummary(false);
}

void TTlsAcceptor::writeSummary(bool all)
{
    const RecordSummary::Clock::time_point at = RecordSummary::Clock::now();
    const std::string text = all ? m_drops.takeAll(at) : m_drops.takeDue(at);
    if (!text.empty()) {
        recordInfo(text);
    }
    if (!all && m_summaryTimerId == -1 && m_drops.holding()) {
        m_summaryTimerId =
            scheduleAfter(*m_reactor, m_summaryTimer.get(), m_drops.windowEnd() - at);
    }
}

}  // namespace rsakeyd
