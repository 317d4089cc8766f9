// One client connection: reads one request, within its deadline and into a bounded reader,
// writes the one answer, then is done. Runs on the event loop's thread only; the server owns it,
// is told when it is done, and destroys it (closing the socket) after the turn of the loop.
#ifndef RSAKEYD_CONNECTION_H
#define RSAKEYD_CONNECTION_H

#include <ace/Event_Handler.h>
#include <ace/LSOCK_Stream.h>
#include <ace/Time_Value.h>

#include <cstddef>
#include <list>
#include <memory>
#include <string_view>

#include "access.h"
#include "request_reader.h"

class ACE_Reactor;

namespace rsakeyd {

class TKeyConnection;

// Told by a connection when it is done; it is then no longer registered anywhere.
class ConnectionOwner {
public:
    virtual void connectionDone(TKeyConnection& connection) = 0;

protected:
    ~ConnectionOwner() = default;
};

class TKeyConnection : public ACE_Event_Handler {
public:
    // The owner's handle on the connection, kept by the connection for the owner.
    using Place = std::list<std::unique_ptr<TKeyConnection>>::iterator;

    // Takes the connected socket. `peerKnown` is false when the kernel gave no credentials; such
    // a peer is never allowed.
    TKeyConnection(ConnectionOwner& owner, ACE_Reactor& reactor, ACE_HANDLE socket,
                   const PeerCredentials& peer, bool peerKnown, bool allowed,
                   std::shared_ptr<const KeyAnswer> key);
    ~TKeyConnection() override;
    TKeyConnection(const TKeyConnection&) = delete;
    TKeyConnection& operator=(const TKeyConnection&) = delete;

    // Registers for input and starts the deadline, `timeout` from now. False when the reactor
    // refuses; then nothing is registered and the connection is not done.
    bool open(const ACE_Time_Value& timeout);

    // Ends the exchange at once, without an answer, and writes its record with `why`.
    void cut(const char* why);

    bool done() const { return m_done; }
    Place place() const { return m_place; }
    void setPlace(Place place) { m_place = place; }

    ACE_HANDLE get_handle() const override;
    int handle_input(ACE_HANDLE) override;
    int handle_output(ACE_HANDLE) override;
    int handle_timeout(const ACE_Time_Value&, const void*) override;
    int handle_close(ACE_HANDLE, ACE_Reactor_Mask) override;

private:
    // The request is answered or refused: writes the answer or, with none, is done.
    void requestRead();
    // Writes what the socket takes; done when all is written or the write fails.
    void writeAnswer();
    // Writes the record of the exchange, leaves the event loop and tells the owner.
    void finish(const char* outcome);

    ConnectionOwner& m_owner;
    ACE_LSOCK_Stream m_stream;
    PeerCredentials m_peer;
    bool m_peerKnown;
    RequestReader m_reader;
    std::string_view m_answer;
    std::size_t m_written = 0;
    bool m_writing = false;
    long m_timer = -1;
    int m_timeoutSeconds = 0;
    bool m_done = false;
    Place m_place;
};

}  // namespace rsakeyd

#endif  // RSAKEYD_CONNECTION_H
