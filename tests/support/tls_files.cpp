#include "support/tls_files.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>

namespace rsaapi_test {
namespace {

// The tool's settings, written for the tests alone (the system's openssl.cnf is not read): the
// extensions of an authority, of a server and of a client.
constexpr const char* kConfig = R"(
[req]
distinguished_name = dn
[dn]
[authority]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, IP:::1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[other_host]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:keyd.other.example, IP:127.0.0.2
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[client]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ca_true_server]
basicConstraints = critical, CA:TRUE
keyUsage = critical, digitalSignature, keyCertSign
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, IP:::1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[client_auth_server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
subjectAltName = IP:127.0.0.1, IP:::1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[no_usage_server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
subjectAltName = IP:127.0.0.1, IP:::1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ca_true_client]
basicConstraints = critical, CA:TRUE
keyUsage = critical, digitalSignature, keyCertSign
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[server_auth_client]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[no_usage_client]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

constexpr const char* kNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
constexpr const char* kNewRsaKey = "-newkey rsa:2048 -nodes";

std::string quote(const std::string& text)
{
    return "'" + text + "'";
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string opensslTool()
{
    return quote(OPENSSL_EXECUTABLE);
}

TlsFiles::TlsFiles(const ScratchDir& dir) : m_dir(dir), m_config(dir.file("tls-tests.cnf"))
{
    {
        std::ofstream out(m_config);
        out << kConfig;
        if (!out) {
            m_problem = "cannot write " + m_config;
            return;
        }
    }
    m_ok = makeAuthority("ca", "/O=rsaapi tests/CN=test authority", ca) &&
           makeAuthority("other-ca", "/O=somebody else/CN=other authority", otherCa) &&
           makeLeaf("server", "/O=rsaapi tests/CN=key server", "server", "ca", server) &&
           makeLeaf("other-host", "/O=rsaapi tests/CN=another host", "other_host", "ca",
                    otherHostServer) &&
           makeLeaf("client", "/O=rsaapi tests/OU=billing/CN=app1", "client", "ca", client) &&
           makeLeaf("second-client", "/O=rsaapi tests/OU=billing/CN=app2", "client", "ca",
                    secondClient) &&
           makeLeaf("foreign-client", "/O=rsaapi tests/OU=billing/CN=app1", "client", "other-ca",
                    foreignClient);
}

bool TlsFiles::makeExtraLeaf(const std::string& name, const std::string& subject,
                             const std::string& section, TlsCertificate& out,
                             bool rsaKey) const
{
    return m_ok && makeLeaf(name, subject, section, "ca", out, rsaKey ? kNewRsaKey : kNewKey);
}

bool TlsFiles::makeServerOfKey(const std::string& name, const std::string& keyFile,
                               TlsCertificate& out) const
{
    return m_ok &&
           makeLeaf(name, "/O=rsaapi tests/CN=key server", "server", "ca", out, nullptr, keyFile);
}

bool TlsFiles::run(const std::string& arguments) const
{
    const std::string log = m_dir.file("openssl.log");
    const std::string command = "OPENSSL_CONF=" + quote(m_config) + " " + opensslTool() + " " +
                                arguments + " >" + quote(log) + " 2>&1";
    if (std::system(command.c_str()) != 0) {
        m_problem = "openssl " + arguments + ": " + readAll(log);
        return false;
    }
    return true;
}

bool TlsFiles::makeAuthority(const std::string& name, const std::string& subject,
                             std::string& cert)
{
    cert = m_dir.file(name + ".pem");
    const std::string key = m_dir.file(name + ".key");
    return run("req -x509 " + std::string(kNewKey) + " -keyout " + quote(key) + " -out " +
               quote(cert) + " -subj " + quote(subject) + " -days 2 -config " + quote(m_config) +
               " -extensions authority") &&
           ::chmod(key.c_str(), 0600) == 0;
}

bool TlsFiles::makeLeaf(const std::string& name, const std::string& subject,
                        const std::string& section, const std::string& authority,
                        TlsCertificate& out, const char* newKey,
                        const std::string& keyFile) const
{
    out.cert = m_dir.file(name + ".pem");
    out.key = keyFile.empty() ? m_dir.file(name + ".key") : keyFile;
    const std::string request = m_dir.file(name + ".csr");
    // The subject in RFC 2253 order: the most specific part first.
    out.subject.clear();
    std::string rest = subject;
    while (!rest.empty()) {
        const std::size_t slash = rest.rfind('/');
        out.subject += (out.subject.empty() ? "" : ",") + rest.substr(slash + 1);
        rest = rest.substr(0, slash);
    }
    const std::string key =
        keyFile.empty()
            ? std::string(newKey != nullptr ? newKey : kNewKey) + " -keyout " + quote(out.key)
            : "-key " + quote(keyFile);
    return run("req -new " + key + " -out " +
               quote(request) + " -subj " + quote(subject) + " -config " + quote(m_config)) &&
           run("x509 -req -in " + quote(request) + " -CA " + quote(m_dir.file(authority + ".pem")) +
               " -CAkey " + quote(m_dir.file(authority + ".key")) + " -set_serial " +
               std::to_string(m_serial++) + " -days 2 -out " + quote(out.cert) + " -extfile " +
               quote(m_config) + " -extensions " + section) &&
           ::chmod(out.key.c_str(), 0600) == 0;
}

bool waitUntilFilesSettle(const std::vector<std::string>& paths, std::chrono::seconds bound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
#if defined(_WIN32)
        // Windows keeps whole seconds: a file is settled once a second has begun after it.
        const std::time_t now = std::time(nullptr);
#else
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
#endif
        bool settled = true;
        for (const std::string& path : paths) {
            struct stat status {};
            if (::stat(path.c_str(), &status) != 0) {
                return false;
            }
#if defined(_WIN32)
            if (status.st_mtime >= now || status.st_ctime >= now) {
                settled = false;
            }
#else
            for (const timespec& time : {status.st_mtim, status.st_ctim}) {
                if (time.tv_sec > now.tv_sec ||
                    (time.tv_sec == now.tv_sec && time.tv_nsec >= now.tv_nsec)) {
                    settled = false;
                }
            }
#endif
        }
        if (settled) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace rsaapi_test
