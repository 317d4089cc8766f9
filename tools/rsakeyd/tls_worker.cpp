#include "tls_worker.h"

#include <ace/Dev_Poll_Reactor.h>
#include <ace/INET_Addr.h>
#include <ace/Reactor.h>
#include <ace/Thread.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include "keyd_limits.h"
#include "message_text.h"
#include "reactor_timer.h"
#include "record_writer.h"
#include "tls_stream.h"

namespace rsakeyd {
namespace {

constexpr ACE_Reactor_Mask kLeaveQuietly =
    ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL;

RecordSummary::Clock::time_point now()
{
    return RecordSummary::Clock::now();
}

// The client's address as records name it: 192.0.2.7:40312, [2001:db8::7]:40312.
std::string addressText(const sockaddr_storage& address, socklen_t length)
{
    ACE_INET_Addr peer;
    char host[INET6_ADDRSTRLEN + 1] = "?";
    if (peer.set(reinterpret_cast<const sockaddr_in*>(&address), static_cast<int>(length)) != 0 ||
        peer.get_host_addr(host, sizeof host) == nullptr) {
        (void)std::snprintf(host, sizeof host, "?");
    }
    return rsaapi_wire::formatHostPort(host,
                                       peer.get_type() == AF_INET6 ? rsaapi_wire::HostKind::ipv6
                                                                   : rsaapi_wire::HostKind::ipv4,
                                       peer.get_port_number());
}

}  // namespace

// A connection on its way from the acceptor: one write() to the queue, whole (under PIPE_BUF).
struct TTlsWorker::HandOff {
    int socket;
    socklen_t length;
    sockaddr_storage address;
};

// The queue of handed connections, in the worker's event loop.
class TTlsWorker::HandOffHandler : public ACE_Event_Handler {
public:
    explicit HandOffHandler(TTlsWorker& worker) : m_worker(worker) {}
    ACE_HANDLE get_handle() const override { return m_worker.m_handOffRead; }
    int handle_input(ACE_HANDLE) override
    {
        m_worker.takeHandOffs();
        return 0;
    }

private:
    TTlsWorker& m_worker;
};

// The stop, asked from another thread through the event loop's notification.
class TTlsWorker::StopHandler : public ACE_Event_Handler {
public:
    explicit StopHandler(TTlsWorker& worker) : m_worker(worker) {}
    int handle_exception(ACE_HANDLE) override
    {
        m_worker.beginStop();
        return 0;
    }

private:
    TTlsWorker& m_worker;
};

TTlsWorker::TTlsWorker(const KeydOptions& options, const SubjectPolicy& subjects,
                       const ServedFiles& served, SourceMemory& verified, ExchangeRecords& records,
                       std::atomic<unsigned long long>& exchanges, rlim_t descriptors)
    : m_options(options),
      m_subjects(subjects),
      m_served(served),
      m_verifiedSources(verified),
      m_exchangeRecords(records),
      m_exchanges(exchanges),
      m_descriptors(descriptors),
      m_startups(options.startups),
      m_tlsPool(static_cast<std::size_t>(options.maxConnections)),
      m_refusals("TLS connections refused before their handshake", 0,
                 std::chrono::milliseconds(kSummaryWindowMilliseconds)),
      m_startupEnds("TLS connections ended in their handshake", kStartupRecordsPerWindow,
                    std::chrono::milliseconds(kSummaryWindowMilliseconds))
{
}

TTlsWorker::~TTlsWorker()
{
    if (m_thread.joinable()) {
        stop();
        m_thread.join();
    }
    if (m_reactor) {
        m_reactor->close();
    }
    m_reactor.reset();
    m_reactorImpl.reset();
    for (const int end : {m_handOffRead, m_handOffWrite}) {
        if (end >= 0) {
            ::close(end);
        }
    }
}

bool TTlsWorker::start(std::string& reason)
{
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
        reason = "cannot make the queue of a TLS thread: " + errnoText(errno);
        return false;
    }
    m_handOffRead = ends[0];
    m_handOffWrite = ends[1];
    // Room for the whole queue; with less, the pipe refuses some sooner.
    ::fcntl(m_handOffWrite, F_SETPIPE_SZ,
            static_cast<int>(kHandOffQueueConnections * sizeof(HandOff)));

    // A wait the kernel interrupts (a stop and continue) is waited again, not reported.
    m_reactorImpl = std::make_unique<ACE_Dev_Poll_Reactor>(static_cast<size_t>(m_descriptors),
                                                           /*restart=*/true);
    m_reactor = std::make_unique<ACE_Reactor>(m_reactorImpl.get());
    m_handOffHandler = std::make_unique<HandOffHandler>(*this);
    m_handOffHandler->reactor(m_reactor.get());
    m_stopHandler = std::make_unique<StopHandler>(*this);
    m_stopHandler->reactor(m_reactor.get());
    // The summary of records, written once its window is over; the end of a stop's grace, when
    // what is still open is cut.
    m_summaryTimer = std::make_unique<rsakeyd::TimerHandler>(*m_reactor, [this] {
        m_summaryTimerId = -1;  // a timer that fired is gone
        writeSummaries(false);
    });
    m_graceTimer =
        std::make_unique<rsakeyd::TimerHandler>(*m_reactor, [this] { cutConnections(); });
    if (!m_reactorImpl->initialized() ||
        m_reactor->register_handler(m_handOffHandler.get(), ACE_Event_Handler::READ_MASK) != 0) {
        reason = "cannot start the event loop of a TLS thread: " + errnoText(errno);
        return false;
    }
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
        reason = std::string("cannot start a TLS thread: ") + error.what();
        return false;
    }
    return true;
}

bool TTlsWorker::handOver(int socket, const sockaddr_storage& address, socklen_t length)
{
    HandOff handOff{};
    handOff.socket = socket;
    handOff.length = std::min<socklen_t>(length, sizeof handOff.address);
    handOff.address = address;
    ssize_t written = -1;
    do {
        written = ::write(m_handOffWrite, &handOff, sizeof handOff);
    } while (written < 0 && errno == EINTR);
    return written == static_cast<ssize_t>(sizeof handOff);
}

void TTlsWorker::stop()
{
    if (!m_stopAsked.exchange(true) && m_reactor) {
        // The notification's pipe carries nothing else, so it has room.
        m_reactor->notify(m_stopHandler.get(), ACE_Event_Handler::EXCEPT_MASK);
    }
}

void TTlsWorker::join()
{
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void TTlsWorker::run()
{
    m_reactor->owner(ACE_Thread::self());
    while (!m_stopping || !idle()) {
        const int result = m_reactor->handle_events();
        const int error = errno;
        m_finished.clear();
        if (result == -1 && error != EINTR) {
            recordError("the event loop of a TLS thread failed: " + errnoText(error) +
                        "; its connections are cut");
            break;
        }
    }
    cutConnections();
    m_finished.clear();
    // Connections still queued were never looked at: closed without a record, like those
    // still in the listening socket's queue.
    beginStop();
    writeSummaries(true);
    if (m_summaryTimerId != -1) {
        m_reactor->cancel_timer(m_summaryTimerId, nullptr, 1);
        m_summaryTimerId = -1;
    }
    m_reactor->cancel_timer(m_graceTimer.get());
}

void TTlsWorker::takeHandOffs()
{
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        HandOff handOff{};
        const ssize_t got = ::read(m_handOffRead, &handOff, sizeof handOff);
        if (got != static_cast<ssize_t>(sizeof handOff)) {
            return;  // none waiting (writes of a whole hand-off are never split)
        }
        m_taken.fetch_add(1, std::memory_order_release);
        if (m_stopping) {
            ::close(handOff.socket);  // never looked at, like those left in the listen queue
        } else {
            take(handOff);
        }
    }
}

void TTlsWorker::take(const HandOff& handOff)
{
    // Refused before anything is spent on it: no TLS, no record of its own.
    std::string source = sourceOfAddress(reinterpret_cast<const sockaddr*>(&handOff.address));
    if (!admitStartup(source)) {
        ::close(handOff.socket);
        return;
    }
    // The handshake's flights and the answer go out at once.
    const int on = 1;
    ::setsockopt(handOff.socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const std::shared_ptr<SSL_CTX> tls = m_served.tls();
    std::unique_ptr<PeerStream> stream =
        TlsPeerStream::make(handOff.socket, addressText(handOff.address, handOff.length),
                            std::move(source), tls.get(), m_subjects);
    if (!stream) {
        recordError("cannot set up TLS for a new connection; it is closed");
        return;
    }
    // The startups pool refused what does not fit before this.
    ConnectionOwner& owner = *this;
    TKeyConnection& connection = m_startups.add(
        std::make_unique<TKeyConnection>(owner, *m_reactor, std::move(stream), m_served.key()));
    if (!connection.open(ACE_Time_Value(m_options.requestTimeoutSeconds))) {
        recordError("cannot watch a new connection (" + errnoText(errno) + "); it is closed");
        m_startups.release(connection, m_finished);
    }
}

bool TTlsWorker::admitStartup(const std::string& source)
{
    // Handshakes past the deadline the pool's fill gives go first (it falls as the pool fills);
    // a source that recently completed a verified handshake may then push out one of a source
    // that did not. A source's connections all come to this thread, so the oldest
    // unauthenticated connection of a source not remembered is looked for in this pool alone:
    // the sources that fill it are those a flood on this thread comes from.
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

void TTlsWorker::refuse(const std::string& source, StartupVerdict verdict)
{
    writeSummaries(false);
    m_refusals.note(source, refusalText(verdict), now());
    scheduleSummary(m_refusals);
}

void TTlsWorker::writeSummaries(bool all)
{
    const RecordSummary::Clock::time_point at = now();
    for (RecordSummary* summary : {&m_refusals, &m_startupEnds}) {
        const std::string text = all ? summary->takeAll(at) : summary->takeDue(at);
        if (!text.empty()) {
            recordInfo(text);
        }
    }
    if (!all) {
        scheduleSummary(m_refusals);
        scheduleSummary(m_startupEnds);
    }
}

void TTlsWorker::scheduleSummary(const RecordSummary& summary)
{
    if (m_summaryTimerId != -1 || !summary.holding()) {
        return;
    }
    m_summaryTimerId = scheduleAfter(*m_reactor, m_summaryTimer.get(), summary.windowEnd() - now());
}

void TTlsWorker::beginStop()
{
    if (m_stopping) {
        return;
    }
    m_stopping = true;
    m_reactor->remove_handler(m_handOffHandler.get(), kLeaveQuietly);
    HandOff handOff{};
    while (::read(m_handOffRead, &handOff, sizeof handOff) ==
           static_cast<ssize_t>(sizeof handOff)) {
        m_taken.fetch_add(1, std::memory_order_release);
        ::close(handOff.socket);
    }
    if (!idle() && scheduleAfter(*m_reactor, m_graceTimer.get(),
                                 std::chrono::milliseconds(kStopGraceMilliseconds)) == -1) {
        cutConnections();
    }
}

bool TTlsWorker::idle() const
{
    return m_startups.empty() && m_tlsPool.empty();
}

void TTlsWorker::cutConnections()
{
    m_startups.cutAll("cut: the server is stopping");
    m_tlsPool.cutAll("cut: the server is stopping");
}

void TTlsWorker::connectionEstablished(TKeyConnection& connection)
{
    // Past its handshake, a connection competes only with the others past theirs.
    if (connection.pool() == &m_startups) {
        // Its certificate was verified: its source finds a way in during a flood, on this
        // thread, which all its connections come to.
        m_verifiedSources.remember(connection.source(), now());
        m_tlsPool.makeRoom("cut: the server is full");
        m_startups.moveTo(connection, m_tlsPool);
    }
}

void TTlsWorker::connectionDone(TKeyConnection& connection, const std::string& outcome,
                                const std::string& record)
{
    // A connection that ended in its handshake reached no decision about a request: in a burst
    // of them (a flood), they come out as a summary.
    bool write = true;
    writeSummaries(false);
    if (connection.pool() == &m_startups) {
        write = m_startupEnds.note(connection.source(), outcome, now());
        scheduleSummary(m_startupEnds);
    } else {
        // An exchange: its own record up to a rate, beyond it counted by peer and outcome. A
        // window that is over goes out before the next is noted; the main loop's timer writes
        // those no exchange follows, and the rest at the stop, once every thread has ended.
        const RecordSummary::Clock::time_point at = now();
        for (const std::string& text : m_exchangeRecords.take(at, false)) {
            recordInfo(text);
        }
        write = m_exchangeRecords.note(peerHolder(connection.describePeer()), outcome, at,
                                       std::chrono::system_clock::now());
    }
    if (write) {
        recordInfo(record);
    }
    if (connection.established()) {
        m_exchanges.fetch_add(1, std::memory_order_relaxed);
    }
    if (connection.pool() != nullptr) {
        connection.pool()->release(connection, m_finished);
    }
}

}  // namespace rsakeyd
