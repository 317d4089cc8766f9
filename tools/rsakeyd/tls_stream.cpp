// A failed handshake's refusal names its cause: a client certificate not accepted, none given,
// no shared key-exchange group (worked out from what the client offered), or the TLS library's
// own reason. The verified subject is kept as `openssl x509 -nameopt RFC2253` prints it.
#include "tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "key_memory.h"
#include "keyd_limits.h"
#include "message_text.h"
#include "openssl_holders.h"

namespace rsakeyd {
namespace {

using rsaapi_wire::BioFree;

// The reason of the first error in the thread's OpenSSL queue; the queue is emptied.
std::string takeReason()
{
    const unsigned long error = ERR_peek_error();
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? reason : "no reason given";
}

bool endedUnexpectedly()
{
    const unsigned long error = ERR_peek_error();
    return error != 0 && ERR_GET_LIB(error) == ERR_LIB_SSL &&
           ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// The subject as openssl x509 -nameopt RFC2253 prints it: control characters and bytes outside
// ASCII come out escaped, so the text is one printable line.
std::string subjectText(X509_NAME* name)
{
    const std::unique_ptr<BIO, BioFree> text(BIO_new(BIO_s_mem()));
    if (!text || X509_NAME_print_ex(text.get(), name, 0, XN_FLAG_RFC2253) < 0) {
        return std::string();
    }
    char* bytes = nullptr;
    const long length = BIO_get_mem_data(text.get(), &bytes);
    return length > 0 ? std::string(bytes, static_cast<std::size_t>(length)) : std::string();
}

// The values of the name's common names as UTF-8; one that cannot be converted counts as empty,
// which no policy entry matches.
std::vector<std::string> commonNamesOf(X509_NAME* name)
{
    std::vector<std::string> names;
    for (int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1); at >= 0;
         at = X509_NAME_get_index_by_NID(name, NID_commonName, at)) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
        unsigned char* utf8 = nullptr;
        const int length = value != nullptr ? ASN1_STRING_to_UTF8(&utf8, value) : -1;
        names.push_back(length >= 0 ? std::string(reinterpret_cast<char*>(utf8),
                                                  static_cast<std::size_t>(length))
                                    : std::string());
        OPENSSL_free(utf8);
    }
    return names;
}

// Whether a handshake that failed for want of a suite or a key share did so because the client
// offers no key-exchange group the server accepts: it names groups and none is the server's, or
// it names none and offers suites of elliptic-curve exchange, which need one.
bool sharesNoGroup(SSL* ssl, unsigned long error)
{
    const int reason = ERR_GET_LIB(error) == ERR_LIB_SSL ? ERR_GET_REASON(error) : 0;
    if (reason != SSL_R_NO_SHARED_CIPHER && reason != SSL_R_NO_SUITABLE_KEY_SHARE &&
        reason != SSL_R_NO_SHARED_GROUPS) {
        return false;
    }
    if (SSL_get1_groups(ssl, nullptr) > 0) {
        return SSL_get_shared_group(ssl, -1) == 0;
    }
    const STACK_OF(SSL_CIPHER)* offered = SSL_get_client_ciphers(ssl);
    for (int i = 0; offered != nullptr && i < sk_SSL_CIPHER_num(offered); ++i) {
        if (SSL_CIPHER_get_kx_nid(sk_SSL_CIPHER_value(offered, i)) == NID_kx_ecdhe) {
            return true;
        }
    }
    return false;
}

}  // namespace

int TlsPeerStream::noteCertificate(int verified, X509_STORE_CTX* store)
{
    const auto* ssl = static_cast<const SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* stream = ssl != nullptr ? static_cast<TlsPeerStream*>(SSL_get_app_data(ssl)) : nullptr;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (stream != nullptr && leaf != nullptr && stream->m_subject == Subject::unknown) {
        X509_NAME* name = X509_get_subject_name(leaf);
        stream->m_identity.subject = subjectText(name);
        stream->m_identity.commonNames = commonNamesOf(name);
        stream->m_subject = Subject::unverified;  // until the handshake completes
    }
    return verified;  // the verdict stays the library's
}

std::unique_ptr<TlsPeerStream> TlsPeerStream::make(ACE_HANDLE socket, std::string address,
                                                   std::string source, SSL_CTX* context,
                                                   const SubjectPolicy& policy)
{
    std::unique_ptr<SSL, rsaapi_wire::SslFree> ssl(SSL_new(context));
    if (!ssl || SSL_set_fd(ssl.get(), socket) != 1) {
        ERR_clear_error();
        ::close(socket);
        return nullptr;
    }
    SSL_set_accept_state(ssl.get());
    std::unique_ptr<TlsPeerStream> stream(
        new TlsPeerStream(socket, std::move(address), std::move(source), std::move(ssl), policy));
    // The subject of a certificate that fails verification is still named in the record.
    SSL_set_app_data(stream->m_ssl.get(), stream.get());
    SSL_set_verify(stream->m_ssl.get(), SSL_get_verify_mode(stream->m_ssl.get()), noteCertificate);
    return stream;
}

TlsPeerStream::TlsPeerStream(ACE_HANDLE socket, std::string address, std::string source,
                             std::unique_ptr<SSL, rsaapi_wire::SslFree> ssl,
                             const SubjectPolicy& policy)
    : m_socket(socket),
      m_address(std::move(address)),
      m_source(std::move(source)),
      m_ssl(std::move(ssl)),
      m_policy(policy)
{
}

TlsPeerStream::~TlsPeerStream()
{
    m_ssl.reset();
    ::close(m_socket);
}

PeerStream::Io TlsPeerStream::establish()
{
    ERR_clear_error();
    errno = 0;
    const int result = SSL_accept(m_ssl.get());
    if (result == 1) {
        // The client's last flight was read, and the server has nothing to send until the
        // request comes (TLS 1.3, no tickets): its acknowledgement goes out now, not after the
        // delayed-ACK timer, or a client that leaves Nagle on holds its request until then.
        const int on = 1;
        ::setsockopt(m_socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        // The handshake verified the certificate against the authority, and one is required.
        readSubject();
        m_allowed = m_subject == Subject::verified && m_policy.allows(m_identity);
        return Io::ready;
    }
    const int error = SSL_get_error(m_ssl.get(), result);
    if (error == SSL_ERROR_WANT_READ) {
        return Io::wantRead;
    }
    if (error == SSL_ERROR_WANT_WRITE) {
        return Io::wantWrite;
    }
    const long verified = SSL_get_verify_result(m_ssl.get());
    if (error == SSL_ERROR_ZERO_RETURN || endedUnexpectedly() ||
        (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0)) {
        ERR_clear_error();
        m_failure = "closed during the TLS handshake";
        return Io::ended;
    }
    if (error == SSL_ERROR_SYSCALL) {
        m_failure = errnoText(errno);
        ERR_clear_error();
        m_refusal = "failed: TLS handshake (" + m_failure + ")";
        return Io::failed;
    }
    const unsigned long first = ERR_peek_error();
    m_failure = takeReason();
    if (verified != X509_V_OK) {
        m_refusal = std::string("refused: client certificate not accepted (") +
                    X509_verify_cert_error_string(verified) + ")";
    } else if (sharesNoGroup(m_ssl.get(), first)) {
        m_refusal = "refused: no shared key-exchange group (" + m_failure + ")";
    } else if (ERR_GET_LIB(first) == ERR_LIB_SSL &&
               ERR_GET_REASON(first) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
        m_subject = Subject::none;
        m_refusal = "refused: no client certificate";
    } else {
        // Out of memory in a handshake is the secure heap's want of room for its ephemeral key.
        if (ERR_GET_REASON(first) == ERR_R_MALLOC_FAILURE && keyHeapExhausted(0)) {
            m_failure = kKeyHeapExhausted;
        }
        m_refusal = "failed: TLS handshake (" + m_failure + ")";
    }
    return Io::failed;
}

void TlsPeerStream::readSubject()
{
    X509* certificate = SSL_get0_peer_certificate(m_ssl.get());
    if (certificate == nullptr) {
        m_subject = Subject::none;
        return;
    }
    X509_NAME* name = X509_get_subject_name(certificate);
    m_identity.subject = subjectText(name);
    m_identity.commonNames = commonNamesOf(name);
    m_subject = Subject::verified;
}

std::string TlsPeerStream::describePeer() const
{
    std::string subject;
    switch (m_subject) {
    case Subject::unknown:
        subject = "unknown";
        break;
    case Subject::none:
        subject = "none";
        break;
    case Subject::unverified:
    case Subject::verified:
        subject = m_identity.subject.size() > kMaxSubjectTextBytes
                      ? m_identity.subject.substr(0, kMaxSubjectTextBytes) + "..."
                      : m_identity.subject;
        if (m_subject == Subject::unverified) {
            subject += " (not verified)";
        }
        break;
    }
    return m_address + " subject " + subject;
}

PeerStream::Io TlsPeerStream::outcomeOf(int result)
{
    const int error = SSL_get_error(m_ssl.get(), result);
    switch (error) {
    case SSL_ERROR_WANT_READ:
        return Io::wantRead;
    case SSL_ERROR_WANT_WRITE:
        return Io::wantWrite;
    case SSL_ERROR_ZERO_RETURN:
        return Io::ended;
    case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0) {
            m_failure = errno != 0 ? errnoText(errno) : "the connection ended";
            return errno != 0 ? Io::failed : Io::ended;
        }
        break;
    default:
        break;
    }
    if (endedUnexpectedly()) {
        ERR_clear_error();
        return Io::ended;
    }
    m_failure = takeReason();
    return Io::failed;
}

PeerStream::Io TlsPeerStream::receive(char* bytes, std::size_t capacity, std::size_t& received)
{
    received = 0;
    ERR_clear_error();
    errno = 0;
    const int result = SSL_read_ex(m_ssl.get(), bytes, capacity, &received);
    if (result == 1) {
        return Io::ready;
    }
    received = 0;
    return outcomeOf(result);
}

PeerStream::Io TlsPeerStream::send(const char* bytes, std::size_t size, std::size_t& sent)
{
    sent = 0;
    ERR_clear_error();
    errno = 0;
    const int result = SSL_write_ex(m_ssl.get(), bytes, size, &sent);
    if (result == 1) {
        return Io::ready;
    }
    sent = 0;
    return outcomeOf(result);
}

void TlsPeerStream::finish()
{
    ERR_clear_error();
    SSL_shutdown(m_ssl.get());
    ERR_clear_error();
}

}  // namespace rsakeyd
