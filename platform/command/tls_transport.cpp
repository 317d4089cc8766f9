#include "tls_transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <utility>
#include <vector>

#include "openssl_holders.h"
#include "socket_bio.h"
#include "system_socket.h"
#include "tls_client_context.h"
#include "tls_client_files.h"
#include "tls_error_queue.h"
#include "tls_leaf.h"
#include "tls_policy.h"

namespace platform_command {
namespace {

// What a connection noted of the server: the first fatal alert it sent (by the TLS library's info
// callback), and why its certificate is no leaf for a server (by the verify callback).
struct AlertSeen {
    int description = -1;
    const char* leafProblem = nullptr;
};

void noteAlert(const SSL* ssl, int where, int value)
{
    if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (value >> 8) != SSL3_AL_FATAL) {
        return;
    }
    auto* seen = static_cast<AlertSeen*>(SSL_get_app_data(ssl));
    if (seen != nullptr && seen->description < 0) {
        seen->description = value & 0xff;
    }
}

// Notes, at the leaf, why the server's certificate cannot serve as a server's; the verdict stays
// the library's and requireLeafCertificates'.
int noteLeaf(int verified, X509_STORE_CTX* store)
{
    if (X509_STORE_CTX_get_error_depth(store) != 0) {
        return verified;
    }
    const auto* ssl = static_cast<const SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* seen = ssl != nullptr ? static_cast<AlertSeen*>(SSL_get_app_data(ssl)) : nullptr;
    if (seen != nullptr) {
        seen->leafProblem = rsaapi_wire::leafCertificateProblem(
            X509_STORE_CTX_get_current_cert(store), rsaapi_wire::TlsPeerRole::server);
    }
    return verified;
}

// The alerts with which a server refuses the certificate a client presented, or its absence.
bool refusesOurCertificate(int description)
{
    switch (description) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
    case SSL_AD_CERTIFICATE_REQUIRED:
        return true;
    default:
        return false;
    }
}

// The alert's name, also for those the TLS library of this build has none for.
std::string alertText(int description)
{
    if (description == SSL_AD_CERTIFICATE_REQUIRED) {
        return "certificate required";
    }
    return SSL_alert_desc_string_long(description);
}

// One TLS connection to a key server for one exchange, from its context to its close_notify.
// Used by one thread at a time.
class TlsConnection : public Connection {
public:
    // `shown` names the server in failures.
    explicit TlsConnection(std::string shown) : m_shown(std::move(shown)) {}
    ~TlsConnection() override;
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    std::string failure() const override;

    // The route's context: the one kept from an earlier exchange while its files are unchanged,
    // else a new one.
    IoStatus prepare(const TlsEndpoint& endpoint);
    // Takes the connected socket and sets up the connection to verify the server as `server`.
    IoStatus attach(SocketHandle fd, const rsaapi_wire::HostPort& server);
    // Completes the handshake before the deadline; the server verified, or why not.
    IoStatus handshake(Deadline deadline);

    IoStatus sendAll(const char* bytes, std::size_t size, Deadline deadline) override;
    IoStatus receiveSome(char* bytes, std::size_t capacity, std::size_t& received,
                         Deadline deadline) override;

private:
    // A new context: the protocol floor, the suites and groups, the authority and what this side
    // presents.
    IoStatus build(const TlsEndpoint& endpoint);
    // After a call that returned `result`: waits before the deadline when the TLS library wants
    // the socket readable or writable (ok once it is); closed when the call failed for good.
    IoStatus awaitIfWanted(int result, Deadline deadline);
    IoStatus handshakeFailure(int result);
    IoStatus transferFailure();
    // Processes what the server has already sent, without waiting, so that an alert is noted.
    void lookForAlert();

    // Declared first, so it is closed after the TLS objects that use it are gone.
    Socket m_socket;
    SocketBioState m_bio;
    AlertSeen m_alert;
    std::shared_ptr<SSL_CTX> m_context;  // shared with the kept contexts, never changed once built
    std::unique_ptr<SSL, rsaapi_wire::SslFree> m_ssl;
    std::string m_shown;
    std::string m_failure;
    bool m_established = false;
};

TlsConnection::~TlsConnection()
{
    if (m_ssl && m_established) {
        // A close_notify if the socket takes it now; nothing is waited for.
        const rsaapi_wire::ErrorQueueClear clear;
        SSL_shutdown(m_ssl.get());
    }
}

std::string TlsConnection::failure() const
{
    return m_failure.empty() ? m_failure : "TLS with " + m_shown + ": " + m_failure;
}

IoStatus TlsConnection::prepare(const TlsEndpoint& endpoint)
{
    IoStatus status = IoStatus::ok;
    m_context = tlsClientContext(endpoint.caFile, endpoint.certFile, endpoint.keyFile, [&] {
        status = build(endpoint);
        return status == IoStatus::ok ? m_context : nullptr;
    });
    return status;
}

IoStatus TlsConnection::build(const TlsEndpoint& endpoint)
{
    m_context.reset(SSL_CTX_new(TLS_client_method()), rsaapi_wire::SslContextFree());
    if (!m_context ||
        SSL_CTX_set_min_proto_version(m_context.get(), rsaapi_wire::kTlsMinimumVersion) != 1 ||
        SSL_CTX_set_cipher_list(m_context.get(), rsaapi_wire::kTls12CipherList) != 1 ||
        SSL_CTX_set1_groups_list(m_context.get(), rsaapi_wire::kTlsGroupList) != 1) {
        // Not the files' fault: the TLS library itself cannot start here (no memory, no
        // thread-local storage left).
        m_failure = "cannot set up TLS in this process: " + rsaapi_wire::tlsReason();
        return IoStatus::tlsUnavailable;
    }
    SSL_CTX_set_options(m_context.get(), SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(m_context.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(m_context.get(), SSL_VERIFY_PEER, noteLeaf);
    SSL_CTX_set_verify_depth(m_context.get(), rsaapi_wire::kTlsVerifyDepth);
    rsaapi_wire::requireLeafCertificates(m_context.get(), rsaapi_wire::TlsPeerRole::server);
    return useTlsClientFiles(m_context.get(), endpoint, m_failure) ? IoStatus::ok
                                                                   : IoStatus::unusableFiles;
}

IoStatus TlsConnection::attach(SocketHandle fd, const rsaapi_wire::HostPort& server)
{
    m_socket.reset(fd);
    m_bio.fd = fd;
    m_ssl.reset(SSL_new(m_context.get()));
    std::unique_ptr<BIO, rsaapi_wire::BioFree> bio;
    if (m_ssl) {
        bio = newSocketBio(m_bio);
    }
    if (!bio) {
        m_failure = "cannot set up TLS: out of memory";
        return IoStatus::handshakeFailed;
    }
    SSL_set_bio(m_ssl.get(), bio.get(), bio.get());
    (void)bio.release();  // the connection owns the BIO from here on
    SSL_set_app_data(m_ssl.get(), &m_alert);
    SSL_set_info_callback(m_ssl.get(), noteAlert);
    bool named = false;
    if (server.kind == rsaapi_wire::HostKind::name) {
        // Only the subject alternative names count, and a wildcard only as a whole label.
        SSL_set_hostflags(m_ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                           X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        named = SSL_set_tlsext_host_name(m_ssl.get(), server.host.c_str()) == 1 &&
                SSL_set1_host(m_ssl.get(), server.host.c_str()) == 1;
    } else {
        named =
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl.get()), server.host.c_str()) == 1;
    }
    if (!named) {
        m_failure =
            "cannot set up TLS for the host " + server.host + ": " + rsaapi_wire::tlsReason();
        return IoStatus::handshakeFailed;
    }
    SSL_set_connect_state(m_ssl.get());
    return IoStatus::ok;
}

IoStatus TlsConnection::handshake(Deadline deadline)
{
    for (;;) {
        ERR_clear_error();
        const int result = SSL_connect(m_ssl.get());
        if (result == 1) {
            m_established = true;
            return IoStatus::ok;
        }
        const IoStatus waited = awaitIfWanted(result, deadline);
        if (waited == IoStatus::ok) {
            continue;
        }
        if (waited == IoStatus::timedOut) {
            m_failure = "no TLS handshake within the timeout";
            return waited;
        }
        return handshakeFailure(result);
    }
}

IoStatus TlsConnection::sendAll(const char* bytes, std::size_t size, Deadline deadline)
{
    std::size_t sent = 0;
    while (sent < size) {
        ERR_clear_error();
        std::size_t written = 0;
        const int result = SSL_write_ex(m_ssl.get(), bytes + sent, size - sent, &written);
        if (result == 1) {
            sent += written;
            continue;
        }
        const IoStatus waited = awaitIfWanted(result, deadline);
        if (waited == IoStatus::ok) {
            continue;
        }
        if (waited == IoStatus::timedOut) {
            return waited;
        }
        // A server that refused our certificate after our handshake ended may have sent its
        // alert before the write broke: it is read before the failure is judged.
        lookForAlert();
        return transferFailure();
    }
    return IoStatus::ok;
}

IoStatus TlsConnection::receiveSome(char* bytes, std::size_t capacity, std::size_t& received,
                                    Deadline deadline)
{
    received = 0;
    for (;;) {
        ERR_clear_error();
        const int result = SSL_read_ex(m_ssl.get(), bytes, capacity, &received);
        if (result == 1) {
            return IoStatus::ok;
        }
        received = 0;
        const IoStatus waited = awaitIfWanted(result, deadline);
        if (waited == IoStatus::ok) {
            continue;
        }
        if (waited == IoStatus::timedOut) {
            return waited;
        }
        return transferFailure();
    }
}

IoStatus TlsConnection::awaitIfWanted(int result, Deadline deadline)
{
    switch (SSL_get_error(m_ssl.get(), result)) {
    case SSL_ERROR_WANT_READ:
        return waitForSocket(m_bio.fd, SocketWait::readable, deadline);
    case SSL_ERROR_WANT_WRITE:
        return waitForSocket(m_bio.fd, SocketWait::writable, deadline);
    default:
        return IoStatus::closed;
    }
}

IoStatus TlsConnection::handshakeFailure(int result)
{
    const long verified = SSL_get_verify_result(m_ssl.get());
    if (verified != X509_V_OK) {
        m_failure = std::string("the server's certificate was refused: ") +
                    (verified == X509_V_ERR_INVALID_PURPOSE && m_alert.leafProblem != nullptr
                         ? m_alert.leafProblem
                         : X509_verify_cert_error_string(verified));
        return IoStatus::serverCertificateRefused;
    }
    if (refusesOurCertificate(m_alert.description)) {
        m_failure = "the server refused our certificate: " + alertText(m_alert.description);
        return IoStatus::ownCertificateRefused;
    }
    if (m_alert.description >= 0) {
        m_failure = "the server ended the handshake: " + alertText(m_alert.description);
    } else if (m_bio.ended || SSL_get_error(m_ssl.get(), result) == SSL_ERROR_SYSCALL) {
        m_failure = "the server closed the connection during the handshake";
    } else {
        m_failure = "the handshake failed: " + rsaapi_wire::tlsReason();
    }
    return IoStatus::handshakeFailed;
}

IoStatus TlsConnection::transferFailure()
{
    if (refusesOurCertificate(m_alert.description)) {
        m_failure = "the server refused our certificate: " + alertText(m_alert.description);
        return IoStatus::ownCertificateRefused;
    }
    if (m_alert.description >= 0) {
        m_failure = "the server ended the connection: " + alertText(m_alert.description);
    }
    return IoStatus::closed;
}

void TlsConnection::lookForAlert()
{
    char scratch[512];
    std::size_t got = 0;
    ERR_clear_error();
    SSL_read_ex(m_ssl.get(), scratch, sizeof scratch, &got);
    OPENSSL_cleanse(scratch, sizeof scratch);
}

}  // namespace

std::unique_ptr<Connection> connectTls(const TlsEndpoint& endpoint, Deadline deadline,
                                       IoStatus& status, std::string& failure)
{
    const rsaapi_wire::ErrorQueueClear clear;
    status = IoStatus::cannotConnect;
    failure.clear();
    const std::string shown = rsaapi_wire::formatHostPort(
        endpoint.server.host, endpoint.server.kind, endpoint.server.port);

    // The files first: a route that cannot work says so whether or not the server is up.
    auto connection = std::make_unique<TlsConnection>(shown);
    status = connection->prepare(endpoint);
    if (status != IoStatus::ok) {
        failure = connection->failure();
        return nullptr;
    }

    // Winsock must be started before a name is looked up, not only before a socket is made.
    int socketsError = 0;
    if (!startSockets(socketsError)) {
        status = IoStatus::cannotConnect;
        failure = "TLS with " + shown +
                  ": the system's sockets cannot be used: " + socketErrorText(socketsError);
        return nullptr;
    }
    std::vector<SocketAddress> addresses;
    switch (lookUpHost(endpoint.server, deadline, addresses)) {
    case LookupStatus::found:
        break;
    case LookupStatus::timedOut:
        status = IoStatus::timedOut;
        failure = "TLS with " + shown + ": the name did not resolve within the timeout";
        return nullptr;
    case LookupStatus::busy:
        status = IoStatus::timedOut;
        failure = "TLS with " + shown +
                  ": the name resolver is busy: " + std::to_string(kMaxLookupsUnderWay) +
                  " lookups of " + endpoint.server.host + " under way";
        return nullptr;
    case LookupStatus::notFound:
        status = IoStatus::cannotConnect;
        failure = "TLS with " + shown + ": the name does not resolve";
        return nullptr;
    }
    int error = 0;
    const SocketHandle fd = connectTcp(addresses, deadline, status, error);
    if (fd == kNoSocket) {
        failure = status == IoStatus::timedOut
                      ? "TLS with " + shown + ": no TCP connection within the timeout"
                      : "TLS with " + shown + ": cannot connect: " + socketErrorText(error);
        return nullptr;
    }
    status = connection->attach(fd, endpoint.server);
    if (status == IoStatus::ok) {
        status = connection->handshake(deadline);
    }
    if (status != IoStatus::ok) {
        failure = connection->failure();
        return nullptr;
    }
    return connection;
}

}  // namespace platform_command
