/*
 * Matches what the kernel or a verified certificate says about a peer against lists fixed at
 * construction. readPeerCredentials fills a PeerCredentials, with peerGroups growing the group
 * buffer as needed, and AccessPolicy then searches its uid and gid lists for those ids.
 * SubjectPolicy sorts its entries once into bare common names and whole subjects, so that a later
 * check is a plain search for equal text.
 */
#include "access.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "keyd_limits.h"

namespace rsakeyd {

namespace {

// The supplementary groups of the peer of `socket` (SO_PEERGROUPS); empty when there are none or
// they cannot be read, with `error` the reason then (ENOPROTOOPT: the kernel has no such option).
std::vector<gid_t> peerGroups(int socket, int& error)
{
    error = 0;
    std::vector<gid_t> groups(kFirstPeerGroups);
    for (;;) {
        // In bytes, and set afresh each round because getsockopt overwrites it.
        socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            return groups;
        }
        // Too small: the kernel has put the size it needs into `length`.
        const std::size_t needed = length / sizeof(gid_t);
        // Each retry must ask for more room than the last and stay within kMostPeerGroups, so the
        // loop ends. With room for 32 four-byte gids, a peer in 100 groups gives ERANGE and a
        // length of 400, so the next round has room for 100.
        if (errno != ERANGE || needed <= groups.size() || needed > kMostPeerGroups) {
            error = errno == ERANGE ? E2BIG : errno;
            return std::vector<gid_t>();
        }
        groups.resize(needed);
    }
}

bool listed(const std::vector<gid_t>& list, gid_t gid)
{
    return std::find(list.begin(), list.end(), gid) != list.end();
}

}  // namespace

bool readPeerCredentials(int socket, PeerCredentials& peer)
{
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    // A pid of 0 names no process, so it counts as having no credentials.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials || credentials.pid <= 0) {
        return false;
    }
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    int error = 0;
    // The error is dropped on purpose: the policy has no deny list, so missing groups can only
    // narrow what allows() grants.
    peer.groups = peerGroups(socket, error);
    return true;
}

bool kernelGivesPeerGroups()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return false;
    }
    int error = 0;
    peerGroups(pair[0], error);
    ::close(pair[0]);
    ::close(pair[1]);
    // Any other error still shows that the kernel knows the option.
    return error != ENOPROTOOPT;
}

AccessPolicy::AccessPolicy(std::vector<uid_t> uids, std::vector<gid_t> gids)
    : m_uids(std::move(uids)), m_gids(std::move(gids))
{
}

bool AccessPolicy::allows(const PeerCredentials& peer) const
{
    return std::find(m_uids.begin(), m_uids.end(), peer.uid) != m_uids.end() ||
           listed(m_gids, peer.gid) || allowingSupplementaryGroup(peer) != nullptr;
}

const gid_t* AccessPolicy::allowingSupplementaryGroup(const PeerCredentials& peer) const
{
    // The result points into peer.groups, so it holds only while the peer's list is alive and
    // unchanged.
    for (const gid_t& group : peer.groups) {
        if (listed(m_gids, group)) {
            return &group;
        }
    }
    return nullptr;
}

SubjectPolicy::SubjectPolicy(std::vector<std::string> subjects) : m_entries(std::move(subjects))
{
    const std::string prefix = "CN=";
    for (const std::string& entry : m_entries) {
        // "CN=app1" is kept as "app1". "CN=app1,OU=billing" has a comma and a bare "CN=" has no
        // name, so both are compared as whole subjects.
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
    // Each entry, even an empty one, went into one of the two lists, so this holds only when no
    // entry was given.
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
