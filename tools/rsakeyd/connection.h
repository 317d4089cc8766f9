// One client connection: brings its stream up (the TLS handshake, for a TLS client), reads one
// request into a bounded reader, writes the one answer, then is done; all of it within one
// deadline, on a non-blocking socket, so that a stalled client holds nothing but its own slot.
// Runs on the event loop's thread only; the server owns it, is told when it is done, and
// destroys it (closing the socket) after the turn of the loop.
#ifndef RSAKEYD_CONNECTION_H
#define RSAKEYD_CONNECTION_H

#include <ace/Event_Handler.h>
#include <ace/Time_Value.h>

#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "peer_stream.h"
#include "request_reader.h"

class ACE_Reactor;

namespace rsakeyd {

class TKeyConnection;

class TConnectionPool;

// Told by a connection when its stream is up, and when it is done; once done it is no longer
// registered anywhere, and the owner writes its `record` (whose outcome is `outcome`), or counts
// it in a summary.
class ConnectionOwner {
public:
    virtual void connectionEstablished(TKeyConnection& connection) = 0;
    virtual void connectionDone(TKeyConnection& connection, const std::string& outcome,
                                const std::string& record) = 0;

protected:
    ~ConnectionOwner() = default;
};

class TKeyConnection : public ACE_Event_Handler {
public:
    // The pool's handle on the connection, kept by the connection for its pool.
    using Place = std::list<std::unique_ptr<TKeyConnection>>::iterator;

    // Takes the client's stream, which decides whether the peer may have `key`.
    TKeyConnection(ConnectionOwner& owner, ACE_Reactor& reactor, std::unique_ptr<PeerStream> stream,
                   std::shared_ptr<const KeyAnswer> key);
    ~TKeyConnection() override;
    TKeyConnection(const TKeyConnection&) = delete;
    TKeyConnection& operator=(const TKeyConnection&) = delete;

    // Registers for input and starts the deadline, `timeout` from now. False when the reactor
    // refuses; then nothing is registered and the connection is not done.
    bool open(const ACE_Time_Value& timeout);

    // Ends the exchange at once, without an answer, and writes its record with `why` (or, when
    // the exchange was already refused, with that refusal).
    void cut(const char* why);

    bool done() const { return m_done; }
    // The stream came up (for TLS: the handshake completed).
    bool established() const { return m_established; }
    // The source the per-source bounds count (PeerStream::source).
    const std::string& source() const { return m_source; }
    // The peer as the exchange's record names it (PeerStream::describePeer).
    std::string describePeer() const { return m_stream->describePeer(); }
    TConnectionPool* pool() const { return m_pool; }
    Place place() const { return m_place; }
    void setPlace(TConnectionPool* pool, Place place)
    {
        m_pool = pool;
        m_place = place;
    }

    ACE_HANDLE get_handle() const override;
    int handle_input(ACE_HANDLE) override;
    int handle_output(ACE_HANDLE) override;
    int handle_timeout(const ACE_Time_Value&, const void*) override;
    int handle_close(ACE_HANDLE, ACE_Reactor_Mask) override;

private:
    enum class Phase {
        establishing,  // the stream is coming up
        reading,       // the request is read
        writing,       // the answer is written
        lingering,     // refused in the handshake: what the client still sends is read and dropped
    };

    // Runs the exchange as far as the socket lets it, then waits for what the stream wants.
    void advance();
    // Each phase: returns the wait it needs (wantRead or wantWrite), or ready when it moved on
    // to the next phase or finished.
    PeerStream::Io establish();
    PeerStream::Io readRequest();
    PeerStream::Io writeAnswer();
    PeerStream::Io drain();
    // The request is answered or refused: writes the answer or, with none, is done.
    void requestRead();
    // Ends our side after a refused handshake and reads on briefly, so the client sees why.
    void linger(std::string outcome);
    // Watches the socket for `mask` alone.
    void await(ACE_Reactor_Mask mask);
    // Writes the record of the exchange, leaves the event loop and tells the owner.
    void finish(const std::string& outcome);

    ConnectionOwner& m_owner;
    std::unique_ptr<PeerStream> m_stream;
    std::shared_ptr<const KeyAnswer> m_key;
    std::optional<RequestReader> m_reader;  // made once the stream is up and the peer judged
    Phase m_phase = Phase::establishing;
    std::string_view m_answer;
    std::size_t m_written = 0;
    std::string m_refusal;  // while lingering: the outcome the record will name
    ACE_Reactor_Mask m_mask = ACE_Event_Handler::NULL_MASK;
    long m_timer = -1;
    int m_timeoutSeconds = 0;
    ACE_Time_Value m_deadline;
    bool m_done = false;
    bool m_established = false;
    const std::string m_source;
    TConnectionPool* m_pool = nullptr;
    Place m_place;
};

}  // namespace rsakeyd

#endif  // RSAKEYD_CONNECTION_H
