#include "transport.h"

#if !defined(_WIN32)
#include "unix_transport.h"
#endif

namespace platform_command {

std::unique_ptr<Connection> connectRoute(const Route& route, Deadline deadline, IoStatus& status)
{
    status = IoStatus::cannotConnect;
    switch (route.transport) {
    case RouteTransport::unixSocket:
#if !defined(_WIN32)
        return connectUnixSocket(route.address, deadline, status);
#else
        static_cast<void>(deadline);
        break;  // no Unix-domain transport in this build
#endif
    }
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
