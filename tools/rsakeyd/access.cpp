#include "access.h"

#include <sys/socket.h>

#include <algorithm>
#include <utility>

namespace rsakeyd {

bool readPeerCredentials(int socket, PeerCredentials& peer)
{
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials || credentials.pid <= 0) {
        return false;
    }
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    return true;
}

AccessPolicy::AccessPolicy(std::vector<uid_t> uids, std::vector<gid_t> gids)
    : m_uids(std::move(uids)), m_gids(std::move(gids))
{
}

bool AccessPolicy::allows(const PeerCredentials& peer) const
{
    return std::find(m_uids.begin(), m_uids.end(), peer.uid) != m_uids.end() ||
           std::find(m_gids.begin(), m_gids.end(), peer.gid) != m_gids.end();
}

}  // namespace rsakeyd
