#include "tls_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "openssl_holders.h"
#include "system_socket.h"
#include "tls_client_context.h"
#include "tls_leaf.h"
#include "tls_policy.h"
#include "whole_file.h"

namespace platform_command {
namespace {

// Leaves the calling thread's OpenSSL error queue empty on every way out.
class ErrorQueueClear {
public:
    ErrorQueueClear() = default;
    ~ErrorQueueClear() { ERR_clear_error(); }
    ErrorQueueClear(const ErrorQueueClear&) = delete;
    ErrorQueueClear& operator=(const ErrorQueueClear&) = delete;
};

// Closes the socket it holds, unless released.
class Socket {
public:
    explicit Socket(SocketHandle socket = kNoSocket) : m_socket(socket) {}
    ~Socket() { closeSocket(m_socket); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    SocketHandle get() const { return m_socket; }
    void reset(SocketHandle socket)
    {
        closeSocket(m_socket);
        m_socket = socket;
    }
    SocketHandle release()
    {
        const SocketHandle socket = m_socket;
        m_socket = kNoSocket;
        return socket;
    }

private:
    SocketHandle m_socket;
};

std::string errnoText(int error)
{
    return std::generic_category().message(error);
}

// The reason of the first error in the thread's OpenSSL queue.
std::string tlsReason()
{
    const unsigned long error = ERR_peek_error();
    if (error != 0 && ERR_GET_LIB(error) == ERR_LIB_SYS) {
        return errnoText(ERR_GET_REASON(error));  // a file that cannot be opened, for one
    }
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    return reason != nullptr ? reason : "no reason given";
}

std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

// The socket BIO's state: the descriptor, and whether the server ended its stream.
struct SocketBioState {
    SocketHandle fd = kNoSocket;
    bool ended = false;
};

int socketBioWrite(BIO* bio, const char* bytes, int size)
{
    BIO_clear_retry_flags(bio);
    const auto* state = static_cast<const SocketBioState*>(BIO_get_data(bio));
    bool wouldBlock = false;
    const long sent = sendSome(state->fd, bytes, static_cast<std::size_t>(size), wouldBlock);
    if (sent >= 0) {
        return static_cast<int>(sent);
    }
    if (wouldBlock) {
        BIO_set_retry_write(bio);
    }
    return -1;
}

int socketBioRead(BIO* bio, char* bytes, int size)
{
    BIO_clear_retry_flags(bio);
    auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
    bool wouldBlock = false;
    const long got = receiveSome(state->fd, bytes, static_cast<std::size_t>(size), wouldBlock);
    if (got > 0) {
        return static_cast<int>(got);
    }
    if (got == 0) {
        state->ended = true;
        return 0;
    }
    if (wouldBlock) {
        BIO_set_retry_read(bio);
    }
    return -1;
}

long socketBioControl(BIO* bio, int command, long, void*)
{
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;  // nothing is buffered here
    case BIO_CTRL_EOF:
        return static_cast<const SocketBioState*>(BIO_get_data(bio))->ended ? 1 : 0;
    default:
        return 0;
    }
}

int socketBioCreate(BIO* bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE in the calling process when
// the server has gone; this one sends through system_socket.h, which raises no signal. Made once for the process, never changed
// after, and shared by every connection; null when there was no memory for it.
const BIO_METHOD* socketBioMethod()
{
    static const std::unique_ptr<BIO_METHOD, BioMethodFree> method = [] {
        std::unique_ptr<BIO_METHOD, BioMethodFree> made(
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rsaapi channel socket"));
        if (!made || BIO_meth_set_write(made.get(), socketBioWrite) != 1 ||
            BIO_meth_set_read(made.get(), socketBioRead) != 1 ||
            BIO_meth_set_ctrl(made.get(), socketBioControl) != 1 ||
            BIO_meth_set_create(made.get(), socketBioCreate) != 1) {
            made.reset();
        }
        return made;
    }();
    return method.get();
}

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
        seen->leafProblem =
            leafCertificateProblem(X509_STORE_CTX_get_current_cert(store), TlsPeerRole::server);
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

// Gives no passphrase when a key file asks for one: an encrypted key is refused, never prompted
// for on a terminal of the calling process.
int noPassphrase(char*, int, int, void*)
{
    return -1;
}

// Connects to the first of the addresses that accepts, before the deadline; kNoSocket with
// `status` and `failure` when none does.
SocketHandle connectTcp(const std::vector<SocketAddress>& addresses, const std::string& shown,
                        Deadline deadline, IoStatus& status, std::string& failure)
{
    int lastError = connectionRefusedError();
    for (const SocketAddress& address : addresses) {
        int error = 0;
        Socket socket(openStreamSocket(address.address.ss_family, error));
        if (socket.get() == kNoSocket) {
            lastError = error;
            continue;
        }
        if (startConnect(socket.get(), reinterpret_cast<const sockaddr*>(&address.address),
                         static_cast<int>(address.length), error) &&
            error != 0) {
            // The connection goes on in the background: it is made once the socket is writable.
            const IoStatus ready = waitForSocket(socket.get(), SocketWait::writable, deadline);
            if (ready == IoStatus::timedOut) {
                status = IoStatus::timedOut;
                failure = "TLS with " + shown + ": no TCP connection within the timeout";
                return kNoSocket;
            }
            error = ready == IoStatus::ok ? connectResult(socket.get()) : lastSocketError();
            if (error == 0 && ready != IoStatus::ok) {
                error = connectionRefusedError();
            }
        }
        if (error != 0) {
            lastError = error;
            continue;
        }
        // The request and the handshake's flights go out at once, not after a delayed ack.
        sendWithoutDelay(socket.get());
        return socket.release();
    }
    status = IoStatus::cannotConnect;
    failure = "TLS with " + shown + ": cannot connect: " + socketErrorText(lastError);
    return kNoSocket;
}

class TlsConnection : public Connection {
public:
    // `shown` names the server in failures.
    explicit TlsConnection(std::string shown) : m_shown(std::move(shown)) {}
    ~TlsConnection() override
    {
        if (m_ssl && m_established) {
            // A close_notify if the socket takes it now; nothing is waited for.
            const ErrorQueueClear clear;
            SSL_shutdown(m_ssl.get());
        }
    }
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    std::string failure() const override
    {
        return m_failure.empty() ? m_failure : "TLS with " + m_shown + ": " + m_failure;
    }

    // The route's context: the one kept from an earlier exchange while its files are unchanged,
    // else a new one.
    IoStatus prepare(const TlsEndpoint& endpoint)
    {
        IoStatus status = IoStatus::ok;
        m_context = tlsClientContext(endpoint.caFile, endpoint.certFile, endpoint.keyFile, [&] {
            status = build(endpoint);
            return status == IoStatus::ok ? m_context : nullptr;
        });
        return status;
    }

    // A new context: the protocol floor, the suites and groups, the authority and what this side
    // presents.
    IoStatus build(const TlsEndpoint& endpoint)
    {
        m_context.reset(SSL_CTX_new(TLS_client_method()), SslContextFree());
        if (!m_context ||
            SSL_CTX_set_min_proto_version(m_context.get(), kTlsMinimumVersion) != 1 ||
            SSL_CTX_set_cipher_list(m_context.get(), kTls12CipherList) != 1 ||
            SSL_CTX_set1_groups_list(m_context.get(), kTlsGroupList) != 1) {
            // Not the files' fault: the TLS library itself cannot start here (no memory, no
            // thread-local storage left).
            m_failure = "cannot set up TLS in this process: " + tlsReason();
            return IoStatus::tlsUnavailable;
        }
        SSL_CTX_set_options(m_context.get(), SSL_OP_NO_RENEGOTIATION);
        SSL_CTX_set_session_cache_mode(m_context.get(), SSL_SESS_CACHE_OFF);
        SSL_CTX_set_verify(m_context.get(), SSL_VERIFY_PEER, noteLeaf);
        SSL_CTX_set_verify_depth(m_context.get(), kTlsVerifyDepth);
        SSL_CTX_set_default_passwd_cb(m_context.get(), noPassphrase);
        requireLeafCertificates(m_context.get(), TlsPeerRole::server);
        // The route's authority alone: the system's store is not trusted for the key server.
        if (!loadAuthority(endpoint.caFile)) {
            return IoStatus::unusableFiles;
        }
        if (endpoint.certFile.empty() && endpoint.keyFile.empty()) {
            return IoStatus::ok;
        }
        if (!loadCertificateChain(endpoint.certFile) ||
            !loadKey(endpoint.keyFile, endpoint.certFile)) {
            return IoStatus::unusableFiles;
        }
        return IoStatus::ok;
    }

    // Takes the connected socket and sets up the connection to verify the server as `server`.
    IoStatus attach(SocketHandle fd, const HostPort& server)
    {
        m_socket.reset(fd);
        m_bio.fd = fd;
        m_ssl.reset(SSL_new(m_context.get()));
        const BIO_METHOD* method = socketBioMethod();
        BIO* bio = m_ssl && method != nullptr ? BIO_new(method) : nullptr;
        if (bio == nullptr) {
            m_failure = "cannot set up TLS: out of memory";
            return IoStatus::handshakeFailed;
        }
        BIO_set_data(bio, &m_bio);
        SSL_set_bio(m_ssl.get(), bio, bio);  // the connection owns the BIO from here on
        SSL_set_app_data(m_ssl.get(), &m_alert);
        SSL_set_info_callback(m_ssl.get(), noteAlert);
        bool named = false;
        if (server.kind == HostKind::name) {
            // Only the subject alternative names count, and a wildcard only as a whole label.
            SSL_set_hostflags(m_ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                               X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
            named = SSL_set_tlsext_host_name(m_ssl.get(), server.host.c_str()) == 1 &&
                    SSL_set1_host(m_ssl.get(), server.host.c_str()) == 1;
        } else {
            named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl.get()),
                                                  server.host.c_str()) == 1;
        }
        if (!named) {
            m_failure = "cannot set up TLS for the host " + server.host + ": " + tlsReason();
            return IoStatus::handshakeFailed;
        }
        SSL_set_connect_state(m_ssl.get());
        return IoStatus::ok;
    }

    IoStatus handshake(Deadline deadline)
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

    IoStatus sendAll(const char* bytes, std::size_t size, Deadline deadline) override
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

    IoStatus receiveSome(char* bytes, std::size_t capacity, std::size_t& received,
                         Deadline deadline) override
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

private:
    // After a call that returned `result`: waits before the deadline when the TLS library wants
    // the socket readable or writable (ok once it is); closed when the call failed for good.
    IoStatus awaitIfWanted(int result, Deadline deadline)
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

    IoStatus handshakeFailure(int result)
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
            m_failure = "the handshake failed: " + tlsReason();
        }
        return IoStatus::handshakeFailed;
    }

    IoStatus transferFailure()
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

    // Processes what the server has already sent, without waiting, so that an alert is noted.
    void lookForAlert()
    {
        char scratch[512];
        std::size_t got = 0;
        ERR_clear_error();
        SSL_read_ex(m_ssl.get(), scratch, sizeof scratch, &got);
        OPENSSL_cleanse(scratch, sizeof scratch);
    }

    // Reads one of the route's files, named `what` in failures ("authority file"), with its
    // bound; false with m_failure saying why. A FIFO or device is refused at once, never waited on.
    bool readRouteFile(const std::string& path, std::size_t maxBytes, const char* what,
                       std::unique_ptr<WholeFile>& file)
    {
        file = std::make_unique<WholeFile>(path, maxBytes);
        if (file->status() != FileReadStatus::ok) {
            m_failure = std::string("cannot use the ") + what + " " + quoted(path) + ": " +
                        file->reason();
            return false;
        }
        return true;
    }

    // The authorities in the file, into the context's store.
    bool loadAuthority(const std::string& path)
    {
        std::unique_ptr<WholeFile> file;
        if (!readRouteFile(path, kMaxTlsAuthorityFileBytes, "authority file", file)) {
            return false;
        }
        const std::unique_ptr<BIO, BioFree> bio(
            BIO_new_mem_buf(file->data(), static_cast<int>(file->size())));
        const std::unique_ptr<STACK_OF(X509_INFO), X509InfoStackFree> infos(
            bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        if (!infos) {
            m_failure = "cannot use the authority file " + quoted(path) + ": " + tlsReason();
            return false;
        }
        X509_STORE* store = SSL_CTX_get_cert_store(m_context.get());
        int added = 0;
        for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
            X509* certificate = sk_X509_INFO_value(infos.get(), i)->x509;
            if (certificate == nullptr) {
                continue;
            }
            if (X509_STORE_add_cert(store, certificate) != 1) {
                m_failure = "cannot use the authority file " + quoted(path) + ": " + tlsReason();
                return false;
            }
            ++added;
        }
        if (added == 0) {
            m_failure = "cannot use the authority file " + quoted(path) + ": no certificate in it";
            return false;
        }
        return true;
    }

    // The certificate this side presents, with the intermediates after it in the file.
    bool loadCertificateChain(const std::string& path)
    {
        std::unique_ptr<WholeFile> file;
        if (!readRouteFile(path, kMaxTlsCertificateFileBytes, "certificate file", file)) {
            return false;
        }
        const std::unique_ptr<BIO, BioFree> bio(
            BIO_new_mem_buf(file->data(), static_cast<int>(file->size())));
        const std::unique_ptr<X509, X509Free> leaf(
            bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
        if (!leaf || SSL_CTX_use_certificate(m_context.get(), leaf.get()) != 1) {
            m_failure = "cannot use the certificate file " + quoted(path) + ": " + tlsReason();
            return false;
        }
        for (;;) {
            std::unique_ptr<X509, X509Free> next(
                PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
            if (!next) {
                break;
            }
            if (SSL_CTX_add1_chain_cert(m_context.get(), next.get()) != 1) {
                m_failure = "cannot use the certificate file " + quoted(path) + ": " + tlsReason();
                return false;
            }
        }
        // The end of the file shows as "no start line"; anything else is a damaged certificate.
        const unsigned long error = ERR_peek_last_error();
        if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
            ERR_clear_error();
        } else if (error != 0) {
            m_failure = "cannot use the certificate file " + quoted(path) + ": " + tlsReason();
            return false;
        }
        return true;
    }

    // This side's private key: a file only its owner may read or change, and the key of the
    // certificate. The file's bytes are wiped as soon as the key is parsed.
    bool loadKey(const std::string& path, const std::string& certificatePath)
    {
        std::unique_ptr<WholeFile> file;
        if (!readRouteFile(path, kMaxTlsKeyFileBytes, "key file", file)) {
            return false;
        }
        if ((file->mode() & 077) != 0) {
            char mode[16];
            (void)std::snprintf(mode, sizeof mode, "%04o", file->mode());
            m_failure = "the key file " + quoted(path) + " has mode " + mode +
                        ", readable or changeable by group or others: it must be 0600 or stricter";
            return false;
        }
        std::unique_ptr<EVP_PKEY, PrivateKeyFree> key;
        {
            const std::unique_ptr<BIO, BioFree> bio(
                BIO_new_mem_buf(file->data(), static_cast<int>(file->size())));
            key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr)
                          : nullptr);
        }
        file.reset();  // wipes the key's text
        if (!key) {
            m_failure = "cannot use the key file " + quoted(path) + ": " + tlsReason();
            return false;
        }
        if (SSL_CTX_use_PrivateKey(m_context.get(), key.get()) != 1) {
            const unsigned long error = ERR_peek_error();
            m_failure = ERR_GET_LIB(error) == ERR_LIB_X509 &&
                                ERR_GET_REASON(error) == X509_R_KEY_VALUES_MISMATCH
                            ? "the key file " + quoted(path) + " does not match the certificate " +
                                  quoted(certificatePath)
                            : "cannot use the key file " + quoted(path) + ": " + tlsReason();
            return false;
        }
        if (SSL_CTX_check_private_key(m_context.get()) != 1) {
            m_failure = "the key file " + quoted(path) + " does not match the certificate " +
                        quoted(certificatePath);
            return false;
        }
        return true;
    }

    // Declared first, so it is closed after the TLS objects that use it are gone.
    Socket m_socket;
    SocketBioState m_bio;
    AlertSeen m_alert;
    std::shared_ptr<SSL_CTX> m_context;  // shared with the kept contexts, never changed once built
    std::unique_ptr<SSL, SslFree> m_ssl;
    std::string m_shown;
    std::string m_failure;
    bool m_established = false;
};

}  // namespace

std::unique_ptr<Connection> connectTls(const TlsEndpoint& endpoint, Deadline deadline,
                                       IoStatus& status, std::string& failure)
{
    const ErrorQueueClear clear;
    status = IoStatus::cannotConnect;
    failure.clear();
    const std::string shown = formatHostPort(endpoint.server.host, endpoint.server.kind,
                                             endpoint.server.port);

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
        failure = "TLS with " + shown + ": the system's sockets cannot be used: " +
                  socketErrorText(socketsError);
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
        failure = "TLS with " + shown + ": the name resolver is busy: " +
                  std::to_string(kMaxLookupsUnderWay) + " lookups of " + endpoint.server.host +
                  " under way";
        return nullptr;
    case LookupStatus::notFound:
        status = IoStatus::cannotConnect;
        failure = "TLS with " + shown + ": the name does not resolve";
        return nullptr;
    }
    const SocketHandle fd = connectTcp(addresses, shown, deadline, status, failure);
    if (fd == kNoSocket) {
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
