#include "transport.h"

#include "unix_transport.h"

namespace platform_command {

std::unique_ptr<Connection> connectRoute(const Route& route, Deadline deadline, IoStatus& status)
{
    switch (route.transport) {
    case RouteTransport::unixSocket:
        return connectUnixSocket(route.address, deadline, status);
    }
    status = IoStatus::cannotConnect;
    return nullptr;
}

long millisecondsLeft(Deadline deadline)
{
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Deadline::duration::zero()) {
        return 0;
    }
    return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace platform_command
