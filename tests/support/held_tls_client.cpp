/*
 * Opens a TLS connection with a client certificate and keeps it until the object ends, so that a
 * test can hold it idle or send one key request on it. The constructor does the connect, the
 * context settings and the handshake in turn, and only full success sets m_up, which the other
 * methods consult. A request reads until the connection ends, so a client serves for one exchange.
 */
#include "support/held_tls_client.h"

#include <poll.h>

#include "frame.h"

namespace rsaapi_test {

namespace {

HeldTlsOptions fromHostOnly(std::uint8_t fromHost)
{
    HeldTlsOptions how;
    how.fromHost = fromHost;
    return how;
}

}  // namespace

HeldTlsClient::HeldTlsClient(std::uint16_t port, const TlsFiles& tls, const HeldTlsOptions& how)
    : m_tcp(port, how.fromHost)
{
    const TlsCertificate& client = how.client != nullptr ? *how.client : tls.client;
    // The checks run in order and stop at the first failure, which leaves m_up false and m_ssl
    // empty. Equal minimum and maximum versions leave just one version to negotiate.
    if (!m_tcp.connected() || !m_context ||
        SSL_CTX_set_min_proto_version(m_context.get(), how.version) != 1 ||
        SSL_CTX_set_max_proto_version(m_context.get(), how.version) != 1 ||
        (how.groups != nullptr && SSL_CTX_set1_groups_list(m_context.get(), how.groups) != 1) ||
        SSL_CTX_load_verify_locations(m_context.get(), tls.ca.c_str(), nullptr) != 1 ||
        SSL_CTX_use_certificate_chain_file(m_context.get(), client.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_context.get(), client.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        return;
    }
    m_ssl.reset(SSL_new(m_context.get()));
    // SSL_set_fd does not take over the descriptor: m_tcp still closes it, after m_ssl is gone,
    // since members end in reverse order of declaration.
    m_up = m_ssl && SSL_set_fd(m_ssl.get(), m_tcp.fd()) == 1 && SSL_connect(m_ssl.get()) == 1;
}

HeldTlsClient::HeldTlsClient(std::uint16_t port, const TlsFiles& tls, std::uint8_t fromHost)
    : HeldTlsClient(port, tls, fromHostOnly(fromHost))
{
}

std::string tlsExchange(SSL* ssl, const std::string& request)
{
    std::size_t written = 0;
    if (SSL_write_ex(ssl, request.data(), request.size(), &written) != 1) {
        return std::string();
    }
    std::string answer;
    char chunk[4096];
    std::size_t got = 0;
    // Any result but 1 ends the loop, so a clean close and a broken connection both return the
    // bytes read so far; parseAnswer() then tells whether they make a whole frame.
    while (SSL_read_ex(ssl, chunk, sizeof chunk, &got) == 1) {
        answer.append(chunk, got);
    }
    return answer;
}

std::string HeldTlsClient::fetchModulus()
{
    if (!m_up) {
        return std::string();
    }
    const std::string answer = tlsExchange(m_ssl.get(), requestBytes());
    rsaapi_wire::Frame frame;
    RsaKey received;
    return parseAnswer(answer, frame) && keyOfAnswer(frame.body, received) ? received.modulus
                                                                           : std::string();
}

std::string HeldTlsClient::exchange(const RsaKey& key)
{
    const std::string modulus = fetchModulus();
    return !modulus.empty() && modulus == key.modulus ? modulus : std::string();
}

bool HeldTlsClient::closedByServer(std::chrono::milliseconds bound) const
{
    struct pollfd watch {
        m_tcp.fd(), POLLIN, 0
    };
    // poll also returns 1 for a hang-up or an error, which need not be asked for in the events.
    // Nothing is read, so the call can be repeated.
    return ::poll(&watch, 1, static_cast<int>(bound.count())) == 1;
}

}  // namespace rsaapi_test
