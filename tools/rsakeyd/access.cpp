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

SubjectPolicy::SubjectPolicy(std::vector<std::string> subjects) : m_entries(std::move(subjects))
{
    const std::string prefix = "CN=";
    for (const std::string& entry : m_entries) {
        const bool commonName = entry.compare(0, prefix.size(), prefix) == 0 &&
                                entry.size() > prefix.size() &&
                                entry.find_first_of(",+=\\\"", prefix.size()) == std::string::npos;
        if (commonName) {
            m_commonNames.push_back(entry.substr(prefix.size()));
        } else {
            m_subjects.push_back(entry);
        }
    }
}

bool SubjectPolicy::allows(const CertificateIdentity& peer) const
{
    if (allowsEveryCertificate()) {
        return true;
    }
    if (std::find(m_subjects.begin(), m_subjects.end(), peer.subject) != m_subjects.end()) {
        return true;
    }
    // A certificate with two common names is matched by its whole subject only.
    return peer.commonNames.size() == 1 &&
           std::find(m_commonNames.begin(), m_commonNames.end(), peer.commonNames.front()) !=
               m_commonNames.end();
}

}  // namespace rsakeyd
