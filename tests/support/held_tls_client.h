// A TLS client of the tests, blocking, on a socket of its own. It checks the server's chain
// against the tests' authority (not its name, so it may come from any loopback address). Use
// from one thread.
#ifndef RSAAPI_TESTS_HELD_TLS_CLIENT_H
#define RSAAPI_TESTS_HELD_TLS_CLIENT_H

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "openssl_holders.h"
#include "rsaapi.h"
#include "support/keyd_client.h"
#include "support/tls_files.h"

namespace rsaapi_test {

// How a HeldTlsClient shakes hands: by default TLS 1.2, so that its handshake returns only once
// the server has completed its side (the server's Finished comes last), with the tests' first
// client certificate and OpenSSL's default key-exchange groups, from 127.0.0.1.
struct HeldTlsOptions {
    int version = TLS1_2_VERSION;            // the one version offered
    const TlsCertificate* client = nullptr;  // the tests' first client when null
    const char* groups = nullptr;            // SSL_CTX_set1_groups_list's list when not null
    std::uint8_t fromHost = 1;               // connects from 127.0.0.`fromHost`
};

// Sends `request` on `ssl`, past its handshake, and reads until the connection ends: the bytes
// of the answer, or empty when the request could not be sent.
std::string tlsExchange(SSL* ssl, const std::string& request);

class HeldTlsClient {
public:
    // Connects to `port` of 127.0.0.1 and completes the handshake as `how` says.
    HeldTlsClient(std::uint16_t port, const TlsFiles& tls,
                  const HeldTlsOptions& how = HeldTlsOptions());
    // The same with the default options, from 127.0.0.`fromHost`.
    HeldTlsClient(std::uint16_t port, const TlsFiles& tls, std::uint8_t fromHost);

    bool up() const { return m_up; }
    // The group of the handshake's key exchange, as a NID; 0 before one.
    int negotiatedGroup() const { return m_up ? SSL_get_negotiated_group(m_ssl.get()) : 0; }
    // Sends a key request and reads the answer to its end: the modulus of the key it carries,
    // or empty.
    std::string fetchModulus();
    // The same, only when it is the modulus of `key`.
    std::string exchange(const RsaKey& key);
    // Whether the server closed the connection (it is readable: an alert or the end).
    bool closedByServer(std::chrono::milliseconds bound) const;

private:
    TcpClient m_tcp;
    std::unique_ptr<SSL_CTX, rsaapi_wire::SslContextFree> m_context{
        SSL_CTX_new(TLS_client_method())};
    std::unique_ptr<SSL, rsaapi_wire::SslFree> m_ssl;
    bool m_up = false;
};

}  // namespace rsaapi_test

#endif  // RSAAPI_TESTS_HELD_TLS_CLIENT_H
