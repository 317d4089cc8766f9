#include "transport.h"

#if !defined(_WIN32)
#include "tls_transport.h"
#include "unix_transport.h"
#endif

namespace platform_command {

std::unique_ptr<Connection> connectRoute(const Route& route, Deadline deadline, IoStatus& status,
                                         std::string& failure)
{
    status = IoStatus::cannotConnect;
    failure.clear();
#if !defined(_WIN32)
    switch (route.transport) {
    case RouteTransport::unixSocket:
        return connectUnixSocket(route.address, deadline, status, failure);
    case RouteTransport::tls: {
        TlsEndpoint endpoint;
        endpoint.server.host = route.address;
        endpoint.server.kind = route.hostKind;
        endpoint.server.port = route.port;
        endpoint.caFile = route.caFile;
        endpoint.certFile = route.certFile;
        endpoint.keyFile = route.keyFile;
        return connectTls(endpoint, deadline, status, failure);
    }
    }
#else
    static_cast<void>(route);
    static_cast<void>(deadline);  // no socket transports in this build
#endif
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
