// The Unix-domain socket transport (route `unix:PATH`): one stream connection per exchange.
#ifndef PLATFORM_COMMAND_UNIX_TRANSPORT_H
#define PLATFORM_COMMAND_UNIX_TRANSPORT_H

#include <memory>
#include <string>

#include "transport.h"

namespace platform_command {

// Connects to the socket at `path` before the deadline, waiting while the server's backlog is
// full. Null with `status` cannotConnect (no such socket, nobody listening, no permission) or
// timedOut, and `failure` saying why (the system's reason). Safe on any number of threads.
std::unique_ptr<Connection> connectUnixSocket(const std::string& path, Deadline deadline,
                                              IoStatus& status, std::string& failure);

}  // namespace platform_command

#endif  // PLATFORM_COMMAND_UNIX_TRANSPORT_H
