/*
 * Runs the openssl program through the shell to make an authority and two certificates signed by
 * it. makeTlsFiles writes the settings file first, then the authority, then the server's and the
 * client's files, because signing reads ca.pem and ca.key from the same folder. The steps are
 * chained with &&, so the first failure stops the rest. A Tool holds the folder's paths and the
 * serial counter that the steps share.
 */
#include "bench_tls_files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace rsaapi_bench {
namespace {

// The tool's settings for these files alone (the system's openssl.cnf is not read).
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
subjectAltName = IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[client]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

// With -nodes the key file is not encrypted, so it can be read without a passphrase.
constexpr const char* kNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";

// Keeps text with spaces as one shell argument, such as the subject '/O=rsaapi bench/CN=server'.
std::string quote(const std::string& text)
{
    return "'" + text + "'";
}

class Tool {
public:
    explicit Tool(const std::string& folder)
        : m_folder(folder), m_config(folder + "/bench-tls.cnf"), m_log(folder + "/openssl.log")
    {
    }

    // Must come before run, which points OPENSSL_CONF at this file.
    bool writeConfig()
    {
        std::ofstream out(m_config);
        out << kConfig;
        return static_cast<bool>(out);
    }

    // Both output streams go to the log, which each command overwrites, so after a failure it
    // holds that command's messages alone. On success `problem` is left as it was.
    bool run(const std::string& arguments, std::string& problem) const
    {
        const std::string command = "OPENSSL_CONF=" + quote(m_config) + " " +
                                    quote(OPENSSL_PROGRAM) + " " + arguments + " >" +
                                    quote(m_log) + " 2>&1";
        if (std::system(command.c_str()) == 0) {
            return true;
        }
        std::ifstream in(m_log, std::ios::binary);
        problem = "openssl " + arguments + ": " +
                  std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return false;
    }

    // Works in two steps: a new key with a signing request, then the authority's signature on that
    // request. The extensions are given at signing, where `section` picks their block in the
    // settings file. `cert` and `key` receive their paths before either command runs, so they are
    // filled even when false is returned.
    bool leaf(const std::string& name, const std::string& section, std::string& cert,
              std::string& key, std::string& problem, const std::string& newKey = kNewKey) const
    {
        cert = m_folder + "/" + name + ".pem";
        key = m_folder + "/" + name + ".key";
        const std::string request = m_folder + "/" + name + ".csr";
        return run("req -new " + newKey + " -keyout " + quote(key) + " -out " +
                       quote(request) + " -subj " + quote("/O=rsaapi bench/CN=" + name) +
                       " -config " + quote(m_config),
                   problem) &&
               run("x509 -req -in " + quote(request) + " -CA " + quote(m_folder + "/ca.pem") +
                       " -CAkey " + quote(m_folder + "/ca.key") + " -set_serial " +
                       std::to_string(++m_serial) + " -days 2 -out " + quote(cert) +
                       " -extfile " + quote(m_config) + " -extensions " + section,
                   problem) &&
               ::chmod(key.c_str(), 0600) == 0;
    }

private:
    std::string m_folder;
    std::string m_config;
    std::string m_log;
    // Counts up before use, so the server's certificate gets serial 1 and the client's 2:
    // certificates of one issuer need distinct serials. It is mutable because leaf is const.
    mutable int m_serial = 0;
};

}  // namespace

bool makeTlsFiles(const std::string& folder, BenchTlsFiles& files, std::string& problem,
                  int serverRsaBits)
{
    // For example, 2048 gives "-newkey rsa:2048 -nodes"; zero or less keeps the P-256 key. The
    // authority and the client use P-256 in both cases.
    const std::string serverKey = serverRsaBits > 0
                                      ? "-newkey rsa:" + std::to_string(serverRsaBits) + " -nodes"
                                      : std::string(kNewKey);
    Tool tool(folder);
    if (!tool.writeConfig()) {
        problem = "cannot write the tool's settings in " + folder;
        return false;
    }
    files.ca = folder + "/ca.pem";
    const std::string caKey = folder + "/ca.key";
    // With -x509 the tool writes a self-signed certificate instead of a request. The settings path
    // must be the one that Tool's constructor builds.
    return tool.run("req -x509 " + std::string(kNewKey) + " -keyout " + quote(caKey) + " -out " +
                        quote(files.ca) + " -subj " + quote("/O=rsaapi bench/CN=authority") +
                        " -days 2 -config " + quote(folder + "/bench-tls.cnf") +
                        " -extensions authority",
                    problem) &&
           ::chmod(caKey.c_str(), 0600) == 0 &&
           tool.leaf("server", "server", files.serverCert, files.serverKey, problem, serverKey) &&
           tool.leaf("client", "client", files.clientCert, files.clientKey, problem);
}

}  // namespace rsaapi_bench
