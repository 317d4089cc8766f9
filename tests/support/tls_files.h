// Certificates for TLS tests and benchmarks, made in a scratch folder by tls_files.sh beside
// this file (the recipe the scripts share) with the openssl command-line tool: two authorities,
// and leaf certificates with P-256 keys (each key file mode 0600). Nothing here is taken from
// elsewhere: every run makes its own. Use from one thread.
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

    // Makes one more leaf from `ca`, with the extensions of `section` in tls_files.sh: of
    // servers on this machine (subjectAltName IP:127.0.0.1, IP:::1, DNS:localhost)
    // "ca_true_server" (CA:TRUE, serverAuth), "client_auth_server" (clientAuth only) and
    // "no_usage_server" (no extended key usage); of clients "ca_true_client" (CA:TRUE,
    // clientAuth), "server_auth_client" (serverAuth only) and "no_usage_client"; and "server"
    // and "client", as the leaves above. Its key is a P-256 one, or with `rsaBits` an RSA key of
    // that many bits. False with problem() saying why.
    bool makeExtraLeaf(const std::string& name, const std::string& subject,
                       const std::string& section, TlsCertificate& out, int rsaBits = 0) const;

    // Makes a server certificate like `server` (named `name`) from `ca` for the key already in
    // `keyFile`, which `out.key` then names. False with problem() saying why.
    bool makeServerOfKey(const std::string& name, const std::string& keyFile,
                         TlsCertificate& out) const;

private:
    bool makeAuthority(const std::string& name, const std::string& subject, std::string& cert);
    // `key` as tls_files.sh takes it: "ec", "rsa:BITS", or "key:PATH" of a key that exists.
    bool makeLeaf(const std::string& name, const std::string& subject, const std::string& section,
                  const std::string& authority, TlsCertificate& out,
                  const std::string& key = "ec") const;
    // Runs tls_files.sh with `arguments` (quoted for the shell).
    bool run(const std::string& arguments) const;

    const ScratchDir& m_dir;
    bool m_ok = false;
    // The last failure.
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
