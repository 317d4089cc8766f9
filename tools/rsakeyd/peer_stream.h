// One client's byte stream as a connection drives it: a Unix socket as it is, or TLS over TCP
// (tls_stream.h). Every call returns at once on a non-blocking socket and says what it waits
// for. A stream owns its socket and closes it when destroyed. Used on the event loop's thread.
#ifndef RSAKEYD_PEER_STREAM_H
#define RSAKEYD_PEER_STREAM_H

#include <ace/config-lite.h>

#include <cstddef>
#include <string>

#include "access.h"

namespace rsakeyd {

class PeerStream {
public:
    enum class Io {
        ready,      // done (bytes moved, or the stream is up)
        wantRead,   // call again once the socket is readable
        wantWrite,  // call again once the socket is writable
        ended,      // the peer closed the stream
        failed,     // the stream broke, or the peer was refused; failure() says why
    };

    virtual ~PeerStream() = default;

    virtual ACE_HANDLE handle() const = 0;

    // Brings the stream up (for TLS: the handshake); bytes flow once it returns ready.
    virtual Io establish() = 0;
    // Once established: whether the peer may have the key.
    virtual bool allowed() const = 0;
    // The source that per-source bounds count: the IPv4 address, or the /64 of the IPv6 address
    // (one holder's block); empty for a Unix socket's peer.
    virtual std::string source() const { return std::string(); }
    // The peer as an exchange's record names it ("uid 1000 (alice) gid 1000 (alice) pid 42",
    // "127.0.0.1:40312 subject CN=app1"), with what is known of it so far.
    virtual std::string describePeer() const = 0;

    virtual Io receive(char* bytes, std::size_t capacity, std::size_t& received) = 0;
    virtual Io send(const char* bytes, std::size_t size, std::size_t& sent) = 0;

    // Ends the stream politely once the answer is written (TLS: close_notify), without waiting.
    virtual void finish() {}

    // For the record, after establish failed: the exchange's outcome, such as
    // "refused: no client certificate".
    virtual std::string refusal() const { return "failed: " + failure(); }
    // After a call failed: why, in a few words.
    virtual std::string failure() const = 0;

protected:
    PeerStream() = default;
    PeerStream(const PeerStream&) = delete;
    PeerStream& operator=(const PeerStream&) = delete;
};

// A Unix socket stream; the access decision comes from the kernel's credentials, made by
// `access` when the connection was accepted. `peerKnown` false: the kernel gave none, and the
// peer is never allowed.
class UnixPeerStream : public PeerStream {
public:
    UnixPeerStream(ACE_HANDLE socket, const PeerCredentials& peer, bool peerKnown,
                   const AccessPolicy& access);
    ~UnixPeerStream() override;

    ACE_HANDLE handle() const override { return m_socket; }
    Io establish() override { return Io::ready; }
    bool allowed() const override { return m_peerKnown && m_allowed; }
    std::string describePeer() const override;
    Io receive(char* bytes, std::size_t capacity, std::size_t& received) override;
    Io send(const char* bytes, std::size_t size, std::size_t& sent) override;
    std::string failure() const override;

private:
    ACE_HANDLE m_socket;
    PeerCredentials m_peer;
    bool m_peerKnown;
    bool m_allowed;
    // The supplementary group that allows a peer its uid and primary gid do not; else none.
    bool m_bySupplementaryGroup = false;
    gid_t m_allowingGroup = 0;
    int m_error = 0;
};

}  // namespace rsakeyd

#endif  // RSAKEYD_PEER_STREAM_H
