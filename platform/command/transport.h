// The command channel's transports behind one small interface: a connection made for one
// exchange, with every wait bounded by the exchange's deadline. Connections are used by one
// thread at a time; connecting is safe on any number of threads.
#ifndef PLATFORM_COMMAND_TRANSPORT_H
#define PLATFORM_COMMAND_TRANSPORT_H

#include <chrono>
#include <cstddef>
#include <memory>

#include "routes.h"

namespace platform_command {

using Deadline = std::chrono::steady_clock::time_point;

enum class IoStatus {
    ok,
    timedOut,       // the deadline passed first
    closed,         // the peer ended the stream, or it broke
    cannotConnect,  // nobody to connect to, or not allowed to
};

// One open connection; closed when destroyed.
class Connection {
public:
    virtual ~Connection() = default;
    // Sends all `size` bytes before the deadline.
    virtual IoStatus sendAll(const char* bytes, std::size_t size, Deadline deadline) = 0;
    // Waits before the deadline for bytes and takes up to `capacity` of them; `received` is how
    // many (at least one when ok).
    virtual IoStatus receiveSome(char* bytes, std::size_t capacity, std::size_t& received,
                                 Deadline deadline) = 0;
};

// Connects over the route's transport before the deadline. Null with `status` saying why.
std::unique_ptr<Connection> connectRoute(const Route& route, Deadline deadline, IoStatus& status);

// Milliseconds left before the deadline, rounded up; 0 when it has passed.
long millisecondsLeft(Deadline deadline);

}  // namespace platform_command

#endif  // PLATFORM_COMMAND_TRANSPORT_H
