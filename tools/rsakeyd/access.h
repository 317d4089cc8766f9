// Who may ask for the key. On a Unix socket: the peer's credentials as the kernel gives them
// (SO_PEERCRED and SO_PEERGROUPS, fixed when the peer connected; never what the peer says),
// checked against the allow lists; nobody is allowed by default and root is not implied. Over TLS:
// the subject of the certificate the handshake verified against the server's authority, checked
// against the allowed subjects, when there are any.
#ifndef RSAKEYD_ACCESS_H
#define RSAKEYD_ACCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace rsakeyd {

// The process at the other end of a connection, when it connected.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;              // effective, primary
    std::vector<gid_t> groups;  // supplementary, when the kernel gives them (SO_PEERGROUPS)
};

// Reads the peer's credentials of a connected Unix socket, its supplementary groups too where
// the kernel has SO_PEERGROUPS (with none when it has not, or they cannot be read); false when
// the kernel gives no credentials.
bool readPeerCredentials(int socket, PeerCredentials& peer);

// Whether this kernel gives a connection's supplementary groups (SO_PEERGROUPS, Linux 4.13 and
// later); false when it has no such option.
bool kernelGivesPeerGroups();

// A peer is allowed when its uid is in the uid list, or its (effective, primary) gid or one of
// its supplementary groups is in the gid list, as file permissions would have it. Immutable
// once made; safe to share between threads.
class AccessPolicy {
public:
    AccessPolicy() = default;
    AccessPolicy(std::vector<uid_t> uids, std::vector<gid_t> gids);

    bool allows(const PeerCredentials& peer) const;
    // The first of the peer's supplementary groups that is in the gid list; null when none is.
    const gid_t* allowingSupplementaryGroup(const PeerCredentials& peer) const;
    // True when both lists are empty: every request will be refused.
    bool allowsNobody() const { return m_uids.empty() && m_gids.empty(); }

    const std::vector<uid_t>& uids() const { return m_uids; }
    const std::vector<gid_t>& gids() const { return m_gids; }

private:
    std::vector<uid_t> m_uids;
    std::vector<gid_t> m_gids;
};

// What a verified client certificate says about its holder.
struct CertificateIdentity {
    // The whole subject in RFC 2253 form, as `openssl x509 -noout -subject -nameopt RFC2253`
    // prints it: most specific part first, "CN=app1,OU=billing,O=Example".
    std::string subject;
    // The values of the subject's common names (CN), as UTF-8, in the certificate's order.
    std::vector<std::string> commonNames;
};

// A verified TLS client is allowed when the list is empty (every certificate of the server's
// authority), or when an entry matches its certificate: an entry CN=NAME (NAME holding none of
// , + = \ ") matches a certificate with exactly one common name, NAME; any other entry matches
// the whole subject exactly. Immutable once made; safe to share between threads.
class SubjectPolicy {
public:
    SubjectPolicy() = default;
    explicit SubjectPolicy(std::vector<std::string> subjects);

    bool allows(const CertificateIdentity& peer) const;
    bool allowsEveryCertificate() const { return m_subjects.empty() && m_commonNames.empty(); }

    // The entries as given, in order.
    const std::vector<std::string>& entries() const { return m_entries; }

private:
    std::vector<std::string> m_entries;
    std::vector<std::string> m_subjects;
    std::vector<std::string> m_commonNames;
};

}  // namespace rsakeyd

#endif  // RSAKEYD_ACCESS_H
