// The command channel's transports behind one small interface: a connection made for one
// exchange, with every wait bounded by the exchange's deadline. Connections are used by one
// thread at a time; connecting is safe on any number of threads.
#ifndef PLATFORM_COMMAND_TRANSPORT_H
#define PLATFORM_COMMAND_TRANSPORT_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "routes.h"

namespace platform_command {

using Deadline = std::chrono::steady_clock::time_point;

enum class IoStatus {
    ok,
    timedOut,       // the deadline passed first
    closed,         // the peer ended the stream, or it broke
    cannotConnect,  // nobody to connect to, or not allowed to
    // TLS only:
    handshakeFailed,           // no handshake: no common protocol or suite, not TLS, cut off
    ownCertificateRefused,     // the server refused the certificate we presented, or its absence
    serverCertificateRefused,  // the server's certificate failed our verification
    unusableFiles,             // the route's authority, certificate or key cannot be used
    tlsUnavailable,            // the TLS library cannot set up in this process, files or not
};

// One open connection; closed when destroyed.
class Connection {
public:
    virtual ~Connection() = default;
    // Why the last call failed, for a log record (names files, hosts and the TLS library's
    // reasons, never what was sent); empty when there is nothing to add to the status.
    virtual std::string failure() const { return std::string(); }
    // Sends all `size` bytes before the deadline.
    virtual IoStatus sendAll(const char* bytes, std::size_t size, Deadline deadline) = 0;
    // Waits before the deadline for bytes and takes up to `capacity` of them; `received` is how
    // many (at least one when ok).
    virtual IoStatus receiveSome(char* bytes, std::size_t capacity, std::size_t& received,
                                 Deadline deadline) = 0;
};

// Connects over the route's transport before the deadline. Null with `status` saying why, and
// `failure` a text for the log when there is more to say than the status.
std::unique_ptr<Connection> connectRoute(const rsaapi_wire::Route& route, Deadline deadline,
                                         IoStatus& status, std::string& failure);

// Milliseconds left before the deadline, rounded up; 0 when it has passed.
long millisecondsLeft(Deadline deadline);

}  // namespace platform_command

#endif  // PLATFORM_COMMAND_TRANSPORT_H
