/*
 * Hands a route to the connector for its transport, passing on the caller's deadline, status and
 * failure text, and turns a deadline into the millisecond count that poll loops wait on.
 */
#include "transport.h"

#include "tls_transport.h"
#if !defined(_WIN32)
#include "unix_transport.h"
#endif

namespace platform_command {

std::unique_ptr<Connection> connectRoute(const rsaapi_wire::Route& route, Deadline deadline,
                                         IoStatus& status, std::string& failure)
{
    // Covers the paths that run no connector: their null result then carries cannotConnect and an
    // empty text, not the caller's old values.
    status = IoStatus::cannotConnect;
    failure.clear();
    switch (route.transport) {
    case rsaapi_wire::RouteTransport::unixSocket:
#if !defined(_WIN32)
        return connectUnixSocket(route.address, deadline, status, failure);
#else
        // Windows reads no unix: route (routes.cpp refuses the file); none reaches here.
        return nullptr;
#endif
    case rsaapi_wire::RouteTransport::tls: {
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
    return nullptr;
}

long millisecondsLeft(Deadline deadline)
{
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Deadline::duration::zero()) {
        return 0;
    }
    // Rounding up keeps 0 for a passed deadline alone: 0.2 ms left gives 1, so a wait loop does
    // not time out early.
    return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace platform_command
