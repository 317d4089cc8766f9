/*
 * Makes test certificates by running a shell script that is given the openssl tool, and waits for
 * files to become older than the clock's current tick. The constructor makes the authorities and
 * the standard leaves; later leaves are signed by the same "ca" and are refused if that first
 * round failed. Each request passes through one runner, which keeps the script's output as the
 * problem text on failure.
 */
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

std::string quote(const std::string& text)
{
    // The text itself must hold no single quote, which would end the quoting early.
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

// Only a reference to the folder is kept, so it must outlive this object.
TlsFiles::TlsFiles(const ScratchDir& dir) : m_dir(dir)
{
    // The authorities come first because the leaves name them as signers. The chain stops at the
    // first failure, so its message is not overwritten by a later step.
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
                             const std::string& section, TlsCertificate& out, int rsaBits) const
{
    // An rsaBits of 2048 asks for "rsa:2048"; zero or less asks for "ec".
    return m_ok && makeLeaf(name, subject, section, "ca", out,
                            rsaBits > 0 ? "rsa:" + std::to_string(rsaBits) : "ec");
}

bool TlsFiles::makeServerOfKey(const std::string& name, const std::string& keyFile,
                               TlsCertificate& out) const
{
    return m_ok &&
           makeLeaf(name, "/O=rsaapi tests/CN=key server", "server", "ca", out, "key:" + keyFile);
}

bool TlsFiles::run(const std::string& arguments) const
{
    const std::string log = m_dir.file("tls_files.log");
    // Standard output is redirected before 2>&1, so both streams reach the log. Each run
    // overwrites that log, which is why a failure is copied into m_problem at once.
    const std::string command = "OPENSSL=" + opensslTool() + " " + quote(BASH_PROGRAM) + " " +
                                quote(RSAAPI_TLS_FILES_SCRIPT) + " " + arguments + " >" +
                                quote(log) + " 2>&1";
    if (std::system(command.c_str()) != 0) {
        m_problem = "tls_files.sh " + arguments + ": " + readAll(log);
        return false;
    }
    return true;
}

bool TlsFiles::makeAuthority(const std::string& name, const std::string& subject, std::string& cert)
{
    cert = m_dir.file(name + ".pem");
    return run("authority " + quote(m_dir.path()) + " " + quote(name) + " " + quote(subject));
}

bool TlsFiles::makeLeaf(const std::string& name, const std::string& subject,
                        const std::string& section, const std::string& authority,
                        TlsCertificate& out, const std::string& key) const
{
    out.cert = m_dir.file(name + ".pem");
    // "key:/tmp/a.key" names an existing key, so out.key becomes "/tmp/a.key"; other kinds get a
    // new file named after the leaf.
    out.key = key.rfind("key:", 0) == 0 ? key.substr(4) : m_dir.file(name + ".key");
    // The subject in RFC 2253 order: the most specific part first.
    out.subject.clear();
    std::string rest = subject;
    // Takes parts off the end: "/O=rsaapi tests/CN=app1" gives "CN=app1", then "CN=app1,O=rsaapi
    // tests". The subject must start with a slash, as cutting there is what empties the rest, and
    // its values must hold none.
    while (!rest.empty()) {
        const std::size_t slash = rest.rfind('/');
        out.subject += (out.subject.empty() ? "" : ",") + rest.substr(slash + 1);
        rest = rest.substr(0, slash);
    }
    return run("leaf " + quote(m_dir.path()) + " " + quote(name) + " " + quote(authority) + " " +
               quote(subject) + " " + quote(section) + " " + quote(key));
}

bool waitUntilFilesSettle(const std::vector<std::string>& paths, std::chrono::seconds bound)
{
    // The steady clock keeps the bound unaffected by changes to the system time.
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
            // A file that cannot be examined ends the wait at once.
            if (::stat(path.c_str(), &status) != 0) {
                return false;
            }
#if defined(_WIN32)
            if (status.st_mtime >= now || status.st_ctime >= now) {
                settled = false;
            }
#else
            // The change time is checked too, as a chmod moves it but leaves the modification time
            // alone.
            for (const timespec& time : {status.st_mtim, status.st_ctim}) {
                // An equal time is not settled, since another write in the same tick would carry
                // the same stamp. A change at 10 s 4000000 ns waits until the clock shows a later
                // value, such as 10 s 8000000 ns.
                if (time.tv_sec > now.tv_sec ||
                    (time.tv_sec == now.tv_sec && time.tv_nsec >= now.tv_nsec)) {
                    settled = false;
                }
            }
#endif
        }
        // Tested before the deadline, so even a zero bound gets one full check; an empty list
        // succeeds immediately.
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
