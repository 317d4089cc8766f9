// The TLS transport (route `tls:HOST:PORT ca=FILE cert=FILE key=FILE`): TLS 1.2 or later over one
// TCP connection per exchange, through OpenSSL. The server's certificate must chain to the
// route's authority and name HOST in its subject alternative names (a DNS name, or an IP address
// when HOST is one); this process presents its own certificate and key. The handshake and every
// read and write run on a non-blocking socket, bounded by the exchange's deadline.
#ifndef PLATFORM_COMMAND_TLS_TRANSPORT_H
#define PLATFORM_COMMAND_TLS_TRANSPORT_H

#include <cstddef>
#include <memory>
#include <string>

#include "command_api.h"
#include "host_lookup.h"
#include "transport.h"

namespace platform_command {

// What is read of a route's files at most: an authority file may hold a bundle of authorities;
// a certificate file the certificate and its intermediates; a key file one private key.
constexpr std::size_t kMaxTlsAuthorityFileBytes = 1024 * 1024;
constexpr std::size_t kMaxTlsCertificateFileBytes = 256 * 1024;
constexpr std::size_t kMaxTlsKeyFileBytes = 64 * 1024;

struct TlsEndpoint {
    rsaapi_wire::HostPort server;
    std::string caFile;
    // The certificate (with any intermediates after it) and key presented to the server. Routes
    // always name both; with both empty, none is presented.
    std::string certFile;
    std::string keyFile;
};

// Connects and completes the handshake before the deadline. Null with `status` saying why and
// `failure` a one-line text for the log: cannotConnect (the name does not resolve, nothing
// accepts), timedOut, unusableFiles (a file cannot be read, is not a regular file, is larger
// than its bound, is not what it should be, the key file is open to group or others, or the key
// does not match the certificate), serverCertificateRefused (also for a leaf that is a
// certificate authority's or whose extended key usage leaves out serverAuth),
// ownCertificateRefused (the server's alert says so) or handshakeFailed. Under TLS 1.3 a server
// refuses a certificate only after the client's handshake is over; the connection's reads and
// writes then report ownCertificateRefused. Safe on any number of threads.
PLATFORM_COMMAND_API std::unique_ptr<Connection> connectTls(const TlsEndpoint& endpoint,
                                                            Deadline deadline, IoStatus& status,
                                                            std::string& failure);

}  // namespace platform_command

#endif  // PLATFORM_COMMAND_TLS_TRANSPORT_H
