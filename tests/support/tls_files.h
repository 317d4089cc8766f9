// Certificates for TLS tests, made by the openssl command-line tool in a scratch folder: two
// authorities, and leaf certificates with P-256 keys (each key file mode 0600). Nothing here is
// taken from elsewhere: every run makes its own.
#ifndef RSAAPI_TESTS_TLS_FILES_H
#define RSAAPI_TESTS_TLS_FILES_H

#include <chrono>
#include <string>
#include <vector>

#include "support/channel_peer.h"

namespace rsaapi_test {

struct TlsCertificate {
    std::string cert;     // the certificate, PEM
    std::string key;      // its private key, PEM, mode 0600
    std::string subject;  // as openssl x509 -nameopt RFC2253 prints it
};

class TlsFiles {
public:
    // Makes every file below in `dir`; ok() says whether the tool made them all.
    explicit TlsFiles(const ScratchDir& dir);

    bool ok() const { return m_ok; }
    // What the tool said when it failed.
    const std::string& problem() const { return m_problem; }

    std::string ca;       // the authority of the key server and its clients
    std::string otherCa;  // an authority nobody here trusts
    // From `ca`: the key server on this machine, subjectAltName IP:127.0.0.1, IP:::1 and
    // DNS:localhost.
    TlsCertificate server;
    // From `ca`: a server certificate that names another host (DNS:keyd.other.example,
    // IP:127.0.0.2).
    TlsCertificate otherHostServer;
    // From `ca`: the clients "CN=app1,OU=billing,O=rsaapi tests" and
    // "CN=app2,OU=billing,O=rsaapi tests".
    TlsCertificate client;
    TlsCertificate secondClient;
    // From `otherCa`: a client whose subject is that of `client`.
    TlsCertificate foreignClient;

    // Makes one more leaf from `ca`, with the extensions of `section` in the tool's settings: of
    // servers on this machine (subjectAltName IP:127.0.0.1, IP:::1, DNS:localhost)
    // "ca_true_server" (CA:TRUE, serverAuth), "client_auth_server" (clientAuth only) and
    // "no_usage_server" (no extended key usage); of clients "ca_true_client" (CA:TRUE,
    // clientAuth), "server_auth_client" (serverAuth only) and "no_usage_client"; and "server"
    // and "client", as the leaves above. Its key is a P-256 one, or with `rsaKey` a 2048-bit
    // RSA one. False with problem() saying why.
    bool makeExtraLeaf(const std::string& name, const std::string& subject,
                       const std::string& section, TlsCertificate& out,
                       bool rsaKey = false) const;

    // Makes a server certificate like `server` (named `name`) from `ca` for the key already in
    // `keyFile`, which `out.key` then names. False with problem() saying why.
    bool makeServerOfKey(const std::string& name, const std::string& keyFile,
                         TlsCertificate& out) const;

private:
    bool makeAuthority(const std::string& name, const std::string& subject, std::string& cert);
    // With `keyFile`, for that key; otherwise for a new one made by `newKey`'s openssl options
    // (a P-256 key when null).
    bool makeLeaf(const std::string& name, const std::string& subject, const std::string& section,
                  const std::string& authority, TlsCertificate& out,
                  const char* newKey = nullptr,
                  const std::string& keyFile = std::string()) const;
    bool run(const std::string& arguments) const;

    const ScratchDir& m_dir;
    std::string m_config;
    // What making one more leaf changes: the serial number of the next, and the last failure.
    mutable int m_serial = 1;
    bool m_ok = false;
    mutable std::string m_problem;
};

// Waits, at most `bound`, until the system's clock (the coarse one file times come from) has
// passed the last change of each file at `paths`, so that a TLS client context built from them
// from now on is kept between exchanges; false when that did not happen within the bound.
bool waitUntilFilesSettle(const std::vector<std::string>& paths, std::chrono::seconds bound);

// The openssl command-line tool, quoted for the shell.
std::string opensslTool();

}  // namespace rsaapi_test

#endif  // RSAAPI_TESTS_TLS_FILES_H
