/*
 * Drives one client's exchange as a state machine on an ACE reactor: handshake, request, answer,
 * or a short linger after a refused handshake. Socket events lead to advance(), which runs phases
 * until one has to wait, and await() then chooses the event that wakes it. One timer bounds the
 * exchange, and linger() replaces it with one that is no later. Every end goes through finish(),
 * which leaves the reactor and cancels the timer before it tells the owner.
 */
#include "connection.h"

#include <ace/OS_NS_sys_time.h>
#include <ace/Reactor.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "keyd_limits.h"

namespace rsakeyd {
namespace {

using Io = PeerStream::Io;

// DONT_CALL keeps remove_handler from calling handle_close on a connection that is leaving by its
// own choice.
constexpr ACE_Reactor_Mask kLeaveQuietly =
    ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL;

// Reads taken from a lingering client in one turn, so that one that keeps sending cannot hold
// the event loop.
constexpr int kDrainReadsPerTurn = 16;

}  // namespace

// The source is read through m_stream because the parameter is empty once moved from; m_stream
// must therefore stay declared before m_source.
TKeyConnection::TKeyConnection(ConnectionOwner& owner, ACE_Reactor& reactor,
                               std::unique_ptr<PeerStream> stream,
                               std::shared_ptr<const KeyAnswer> key)
    : ACE_Event_Handler(&reactor),
      m_owner(owner),
      m_stream(std::move(stream)),
      m_key(std::move(key)),
      m_source(m_stream->source())
{
}

TKeyConnection::~TKeyConnection() = default;

// On false the handler is out of the reactor again and connectionDone has not been called, so the
// caller has to deal with the failure itself.
bool TKeyConnection::open(const ACE_Time_Value& timeout)
{
    m_timeoutSeconds = static_cast<int>(timeout.sec());
    // Kept as a point in time so that linger() can work out what is left of it.
    m_deadline = ACE_OS::gettimeofday() + timeout;
    if (reactor()->register_handler(this, ACE_Event_Handler::READ_MASK) != 0) {
        return false;
    }
    m_mask = ACE_Event_Handler::READ_MASK;
    m_timer = reactor()->schedule_timer(this, nullptr, timeout);
    if (m_timer == -1) {
        reactor()->remove_handler(this, kLeaveQuietly);
        return false;
    }
    return true;
}

ACE_HANDLE TKeyConnection::get_handle() const
{
    return m_stream->handle();
}

int TKeyConnection::handle_input(ACE_HANDLE)
{
    // Also a hang-up or an error while the answer is written: the write says which.
    advance();
    // Zero even after a failure: -1 would make the reactor remove the handler a second time, after
    // finish() has done so.
    return 0;
}

int TKeyConnection::handle_output(ACE_HANDLE)
{
    advance();
    return 0;
}

void TKeyConnection::advance()
{
    // Phases follow each other without a return to the reactor, because a stream may already hold
    // bytes it took off the socket, and no new event would announce those.
    while (!m_done) {
        Io wanted = Io::ready;
        switch (m_phase) {
        case Phase::establishing:
            wanted = establish();
            break;
        case Phase::reading:
            wanted = readRequest();
            break;
        case Phase::writing:
            wanted = writeAnswer();
            break;
        case Phase::lingering:
            wanted = drain();
            break;
        }
        // m_done is read after finish() has called the owner, so the owner must not destroy the
        // connection inside connectionDone.
        if (m_done || wanted == Io::ready) {
            continue;  // done, or on to the next phase at once
        }
        // The wanted direction comes from the stream, not the phase: a TLS handshake may need to
        // write, and sending may need to read.
        await(wanted == Io::wantWrite ? ACE_Event_Handler::WRITE_MASK
                                      : ACE_Event_Handler::READ_MASK);
        return;
    }
}

Io TKeyConnection::establish()
{
    const Io io = m_stream->establish();
    switch (io) {
    case Io::ready:
        // Who asks is settled before a byte of the request is read.
        m_reader.emplace(m_stream->allowed(), m_key);
        m_phase = Phase::reading;
        m_established = true;
        // Called after the phase is set; if the owner cuts the connection here, m_done stops the
        // loop in advance().
        m_owner.connectionEstablished(*this);
        return Io::ready;
    case Io::wantRead:
    case Io::wantWrite:
        return io;
    case Io::ended:
        finish("dropped: " + m_stream->failure());
        return Io::ready;
    case Io::failed:
        // Unlike a peer that has gone, this one may still be there to read why it was refused, so
        // the socket is not dropped at once.
        linger(m_stream->refusal());
        return Io::ready;
    }
    return Io::ready;
}

Io TKeyConnection::readRequest()
{
    char chunk[kReadChunkBytes];
    for (;;) {
        std::size_t got = 0;
        const Io io = m_stream->receive(chunk, sizeof chunk, got);
        if (io == Io::ready) {
            // Bytes after the one request are never looked at.
            m_reader->feed(chunk, got);
            if (m_reader->outcome() != RequestOutcome::pending) {
                requestRead();
                return Io::ready;
            }
            continue;
        }
        if (io == Io::ended) {
            finish("dropped: closed before a whole request");
            return Io::ready;
        }
        if (io == Io::failed) {
            finish("failed: cannot read the request (" + m_stream->failure() + ")");
            return Io::ready;
        }
        return io;
    }
}

void TKeyConnection::requestRead()
{
    m_answer = m_reader->answer();
    // An empty answer means there is nothing to send, so the exchange ends here with the reader's
    // own account of it.
    if (m_answer.empty()) {
        finish(m_reader->describe());
        return;
    }
    m_phase = Phase::writing;
}

Io TKeyConnection::writeAnswer()
{
    // m_written lasts between calls: if 120 of 300 bytes were taken before the socket filled, the
    // next call sends the 180 from offset 120.
    while (m_written < m_answer.size()) {
        std::size_t sent = 0;
        const Io io =
            m_stream->send(m_answer.data() + m_written, m_answer.size() - m_written, sent);
        if (io == Io::ready) {
            m_written += sent;
            continue;
        }
        if (io == Io::wantRead || io == Io::wantWrite) {
            return io;  // the rest when the socket takes more
        }
        finish("failed: answer not delivered (" + m_stream->failure() + ")");
        return Io::ready;
    }
    m_stream->finish();
    finish(m_reader->describe());
    return Io::ready;
}

// Closing a TCP socket with unread input can send a reset that destroys a refusal still on its
// way. So only the sending side is shut, and input is discarded until the client closes or the
// timer fires.
void TKeyConnection::linger(std::string outcome)
{
    m_refusal = std::move(outcome);
    m_phase = Phase::lingering;
    ::shutdown(m_stream->handle(), SHUT_WR);
    // The rest of the deadline, and no more than the linger time.
    if (m_timer != -1) {
        reactor()->cancel_timer(m_timer, nullptr, 1);
        m_timer = -1;
    }
    const ACE_Time_Value left = m_deadline - ACE_OS::gettimeofday();
    const ACE_Time_Value most(0, kTlsLingerMilliseconds * 1000);
    // A deadline already passed makes `left` negative; it is raised to zero, so the timer is due
    // at once.
    const ACE_Time_Value wait = std::max(ACE_Time_Value::zero, std::min(left, most));
    m_timer = reactor()->schedule_timer(this, nullptr, wait);
    // Without a timer, a client that stays silent would never be let go.
    if (m_timer == -1) {
        finish(m_refusal);
    }
}

Io TKeyConnection::drain()
{
    char chunk[kReadChunkBytes];
    for (int i = 0; i < kDrainReadsPerTurn; ++i) {
        // Read straight from the socket, past the stream, since these bytes are only thrown away.
        const ssize_t got = ::recv(m_stream->handle(), chunk, sizeof chunk, 0);
        if (got > 0 || (got < 0 && errno == EINTR)) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Io::wantRead;
        }
        finish(m_refusal);  // the client closed, or the connection broke: nothing more to wait for
        return Io::ready;
    }
    // Input may remain; the handler stays registered for reading, so the reactor comes back for it
    // after serving others.
    return Io::wantRead;
}

void TKeyConnection::await(ACE_Reactor_Mask mask)
{
    if (mask == m_mask) {
        return;
    }
    // SET_MASK replaces the old interest. If write interest stayed on while waiting to read, a
    // writable socket would wake the loop again and again.
    if (reactor()->mask_ops(this, mask, ACE_Reactor::SET_MASK) == -1) {
        finish(m_phase == Phase::writing ? "failed: cannot wait to write the answer"
                                         : "failed: cannot wait for the peer");
        return;
    }
    m_mask = mask;
}

int TKeyConnection::handle_timeout(const ACE_Time_Value&, const void*)
{
    // Cleared first, so that finish() does not cancel an id the reactor may have given to another
    // timer.
    m_timer = -1;  // a timer that fired is gone
    if (m_done) {
        return 0;
    }
    if (m_phase == Phase::lingering) {
        finish(m_refusal);
        return 0;
    }
    char outcome[96];
    (void)std::snprintf(outcome, sizeof outcome, "cut: no whole exchange within %d s",
                        m_timeoutSeconds);
    finish(outcome);
    return 0;
}

int TKeyConnection::handle_close(ACE_HANDLE, ACE_Reactor_Mask)
{
    // The reactor dropped the socket on its own (an error condition on it).
    if (!m_done) {
        finish(m_phase == Phase::lingering ? m_refusal : "failed: the connection broke");
    }
    return 0;
}

void TKeyConnection::cut(const char* why)
{
    if (!m_done) {
        // A lingering connection already has its outcome, so the refusal is recorded and not the
        // reason for the cut.
        finish(m_phase == Phase::lingering ? m_refusal : std::string(why));
    }
}

void TKeyConnection::finish(const std::string& outcome)
{
    // Set before the calls below, so that a cut() or handle_close() arriving from them does not
    // finish the connection twice.
    m_done = true;
    std::string command = "none";
    // There is no reader until the handshake is done, so a refused one is recorded with command
    // "none".
    if (m_reader && m_reader->hasCommand()) {
        // The longest text is "0x", 8 digits, the 23 characters of the name part and the ending
        // zero: 34 bytes.
        char text[48];
        (void)std::snprintf(
            text, sizeof text, "0x%x%s", m_reader->command(),
            m_reader->command() == rsaapi_wire::kCommandGetRsaKey ? " (FRAME_CMD_GET_RSAKEY)" : "");
        command = text;
    }
    const std::string record =
        "exchange: peer " + m_stream->describePeer() + ", command " + command + ", " + outcome;

    reactor()->remove_handler(this, kLeaveQuietly);
    if (m_timer != -1) {
        reactor()->cancel_timer(m_timer, nullptr, 1);
        m_timer = -1;
    }
    // Last, when neither the reactor nor a timer refers to the connection. `outcome` may be
    // m_refusal itself, so it is valid only as long as this object.
    m_owner.connectionDone(*this, outcome, record);
}

}  // namespace rsakeyd
