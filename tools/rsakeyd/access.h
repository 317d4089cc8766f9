// Who may ask for the key: the peer's credentials as the kernel gives them for a Unix socket
// (SO_PEERCRED, fixed when the peer connected; never what the peer says), checked against the
// allow lists. Nobody is allowed by default and root is not implied.
#ifndef RSAKEYD_ACCESS_H
#define RSAKEYD_ACCESS_H

#include <sys/types.h>

#include <vector>

namespace rsakeyd {

// The process at the other end of a connection, when it connected.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Reads the peer's credentials of a connected Unix socket; false when the kernel gives none.
bool readPeerCredentials(int socket, PeerCredentials& peer);

// A peer is allowed when its uid is in the uid list or its (effective, primary) gid is in the gid
// list. Immutable once made; safe to share between threads.
class AccessPolicy {
public:
    AccessPolicy() = default;
    AccessPolicy(std::vector<uid_t> uids, std::vector<gid_t> gids);

    bool allows(const PeerCredentials& peer) const;
    // True when both lists are empty: every request will be refused.
    bool allowsNobody() const { return m_uids.empty() && m_gids.empty(); }

    const std::vector<uid_t>& uids() const { return m_uids; }
    const std::vector<gid_t>& gids() const { return m_gids; }

private:
    std::vector<uid_t> m_uids;
    std::vector<gid_t> m_gids;
};

}  // namespace rsakeyd

#endif  // RSAKEYD_ACCESS_H
