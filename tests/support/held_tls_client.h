// A TLS 1.2 client of the tests, blocking, on a socket of its own: TLS 1.2, so that its handshake
// returns only once the server has completed its side (the server's Finished comes last). It
// presents the tests' first client certificate and checks the server's chain against the tests'
// authority (not its name, so it may come from any loopback address). Use from one thread.
#ifndef RSAAPI_TESTS_HELD_TLS_CLIENT_H
#define RSAAPI_TESTS_HELD_TLS_CLIENT_H

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "rsaapi.h"
#include "support/keyd_client.h"
#include "support/tls_files.h"

namespace rsaapi_test {

class HeldTlsClient {
public:
    // Connects to `port` of 127.0.0.1 from 127.0.0.`fromHost` and completes the handshake.
    HeldTlsClient(std::uint16_t port, const TlsFiles& tls, std::uint8_t fromHost = 1);

    bool up() const { return m_up; }
    // Sends a key request and reads the answer to its end: the modulus of the key it carries,
    // or empty.
    std::string fetchModulus();
    // The same, only when it is the modulus of `key`.
    std::string exchange(const RsaKey& key);
    // Whether the server closed the connection (it is readable: an alert or the end).
    bool closedByServer(std::chrono::milliseconds bound) const;

private:
    struct ContextFree {
        void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    };
    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    TcpClient m_tcp;
    std::unique_ptr<SSL_CTX, ContextFree> m_context{SSL_CTX_new(TLS_client_method())};
    std::unique_ptr<SSL, SslFree> m_ssl;
    bool m_up = false;
};

}  // namespace rsaapi_test

#endif  // RSAAPI_TESTS_HELD_TLS_CLIENT_H
