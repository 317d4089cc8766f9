/*
 * Moves bytes over an accepted Unix socket without blocking and remembers who is at the other end.
 * The access decision is taken once, in the constructor, and not asked again. Each transfer ends
 * after one successful system call, or turns errno into what to wait for; any other error is kept
 * in m_error, which failure() later puts into words.
 */
#include "peer_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "message_text.h"
#include "record_writer.h"

namespace rsakeyd {

UnixPeerStream::UnixPeerStream(ACE_HANDLE socket, const PeerCredentials& peer, bool peerKnown,
                               const AccessPolicy& access)
    : m_socket(socket), m_peer(peer), m_peerKnown(peerKnown), m_allowed(access.allows(peer))
{
    const gid_t* group = access.allowingSupplementaryGroup(peer);
    // Asks again with the supplementary groups left out: a peer whose uid or primary gid is enough
    // gets no group named in its record.
    if (group != nullptr && !access.allows(PeerCredentials{peer.pid, peer.uid, peer.gid, {}})) {
        m_bySupplementaryGroup = true;
        m_allowingGroup = *group;
    }
}

UnixPeerStream::~UnixPeerStream()
{
    ::close(m_socket);
}

std::string UnixPeerStream::describePeer() const
{
    if (!m_peerKnown) {
        return "unknown";
    }
    std::string text =
        userText(m_peer.uid) + " " + groupText(m_peer.gid) + " pid " + std::to_string(m_peer.pid);
    if (m_bySupplementaryGroup) {
        text += " in supplementary " + groupText(m_allowingGroup);
    }
    return text;
}

PeerStream::Io UnixPeerStream::receive(char* bytes, std::size_t capacity, std::size_t& received)
{
    received = 0;
    for (;;) {
        // The capacity must be at least 1, since recv also returns 0 for an empty buffer and that
        // reads as the peer's end.
        const ssize_t got = ::recv(m_socket, bytes, capacity, 0);
        if (got > 0) {
            received = static_cast<std::size_t>(got);
            return Io::ready;
        }
        if (got == 0) {
            return Io::ended;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Io::wantRead;
        }
        m_error = errno;
        return Io::failed;
    }
}

PeerStream::Io UnixPeerStream::send(const char* bytes, std::size_t size, std::size_t& sent)
{
    sent = 0;
    for (;;) {
        // Without MSG_NOSIGNAL, writing to a closed peer raises SIGPIPE, which by default ends the
        // process. The kernel may take only part of the bytes, so the caller continues after
        // `sent`.
        const ssize_t put = ::send(m_socket, bytes, size, MSG_NOSIGNAL);
        if (put >= 0) {
            sent = static_cast<std::size_t>(put);
            return Io::ready;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Io::wantWrite;
        }
        m_error = errno;
        return Io::failed;
    }
}

std::string UnixPeerStream::failure() const
{
    return errnoText(m_error);
}

}  // namespace rsakeyd
