#include "route_records.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

// The platform's headers last, as the library does.
#include "asn_phy_cmd.h"
#include "channel_code_name.h"
#include "key_server_target.h"
#include "log_process.h"
#include "routes.h"
#include "tcp_address.h"

namespace rsapw {
namespace {

// The key server as the library addresses it (key_server_target.h).
using rsaapi_wire::kKeyServerInstance;
using rsaapi_wire::kKeyServerProcessType;

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string targetName()
{
    return std::to_string(kKeyServerProcessType) + "." + std::to_string(kKeyServerInstance);
}

// How the channel's record of one of the target's routes starts.
std::string routeRecordStart()
{
    return "route of " + targetName() + " (routes file line ";
}

// The routes file's line a route's record names ("route of 3000.0 (routes file line 3): ..."),
// or 0 for any other record.
std::size_t lineOf(const std::string& text)
{
    const std::string start = routeRecordStart();
    if (!startsWith(text, start)) {
        return 0;
    }
    std::size_t line = 0;
    for (std::size_t i = start.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        line = line * 10 + static_cast<std::size_t>(text[i] - '0');
    }
    return line;
}

// A route's peer as the channel's records name it: "unix:PATH", "TLS with HOST:PORT".
std::string peerInRecords(const rsaapi_wire::Route& route)
{
    if (route.transport == rsaapi_wire::RouteTransport::unixSocket) {
        return "unix:" + route.address;
    }
    return "TLS with " + rsaapi_wire::formatHostPort(route.address, route.hostKind, route.port);
}

// The route as the failure line names it: "unix:PATH", "tls:HOST:PORT".
std::string routeName(const rsaapi_wire::Route& route)
{
    if (route.transport == rsaapi_wire::RouteTransport::unixSocket) {
        return "unix:" + route.address;
    }
    return "tls:" + rsaapi_wire::formatHostPort(route.address, route.hostKind, route.port);
}

// What a route's record says after naming the route and its peer ("route of 3000.0 (routes file
// line 3): unix:PATH: "): the reason alone.
std::string reasonOf(const std::string& text, const rsaapi_wire::Route* route)
{
    const std::size_t end = text.find("): ");
    if (!startsWith(text, routeRecordStart()) || end == std::string::npos) {
        return std::string();
    }
    std::string reason = text.substr(end + 3);
    if (route != nullptr) {
        const std::string peer = peerInRecords(*route) + ": ";
        if (startsWith(reason, peer)) {
            reason = reason.substr(peer.size());
        }
    }
    return reason;
}

// Where the channel looked for the key server, as the routes file says now: the route of the
// routes file's `line` (the one whose failure ended the exchange), else its first route.
std::string placeOf(unsigned long code, std::size_t line, const rsaapi_wire::Route** used,
                    rsaapi_wire::RouteLookup& lookup)
{
    std::string path;
    if (!rsaapi_wire::routesPath(path)) {
        return "routing is switched off (" + std::string(rsaapi_wire::kRoutesVariable) +
               " is set but empty)";
    }
    lookup = rsaapi_wire::findRoutes(path, kKeyServerProcessType, kKeyServerInstance);
    std::string file = "routes file " + path;
    switch (lookup.status) {
    case rsaapi_wire::RoutesStatus::found: {
        const rsaapi_wire::Route* route = &lookup.routes.front();
        for (const rsaapi_wire::Route& candidate : lookup.routes) {
            if (candidate.line == line) {
                route = &candidate;
            }
        }
        *used = route;
        return routeName(*route) + " (" + file + " line " + std::to_string(route->line) + ")";
    }
    case rsaapi_wire::RoutesStatus::noRoute:
        return "no route for " + targetName() + " in " + file;
    case rsaapi_wire::RoutesStatus::malformed:
        if (code == CAsnPhyCmd::kRoutesMalformed) {
            return file + " line " + std::to_string(lookup.badLine);
        }
        break;
    case rsaapi_wire::RoutesStatus::missing:
    case rsaapi_wire::RoutesStatus::unreadable:
        break;
    }
    return file;
}

}  // namespace

RouteRecords::RouteRecords()
{
    // Called under the logging service's lock, on the thread that logs: the library's calls
    // are made on this object's thread.
    LogProcess::setHook([this](const LogProcess::Record& record) {
        if (record.hasCode) {
            m_records.push_back(Record{record.code, record.text});
        }
    });
}

RouteRecords::~RouteRecords()
{
    LogProcess::setHook(LogProcess::Hook());
}

std::string RouteRecords::codeName(unsigned long code)
{
    const char* name = channelCodeName(code);
    if (name != nullptr) {
        return name;
    }
    char number[32];
    (void)std::snprintf(number, sizeof number, "code 0x%lx", code);
    return number;
}

std::unique_ptr<ChannelWitness> makeChannelWitness()
{
    return std::unique_ptr<ChannelWitness>(new RouteRecords());
}

void quietChannelRecords()
{
    LogProcess::setThreshold(LogProcess::kErrorLevel);
    LogProcess::setOutput(false);
}

unsigned long RouteRecords::libraryCode() const
{
    // The library's record of its request comes last and carries the channel's result.
    return m_records.empty() ? 0 : m_records.back().code;
}

std::string RouteRecords::failure(unsigned long code) const
{
    if (code == 0) {
        return "the key server's answer holds no usable key";
    }
    // Of the channel's records with the code, the last one that names a route is the attempt
    // that ended the exchange.
    const Record* routeRecord = nullptr;
    const Record* routesRecord = nullptr;
    for (const Record& record : m_records) {
        if (record.code != code) {
            continue;
        }
        if (lineOf(record.text) != 0) {
            routeRecord = &record;
        } else if (startsWith(record.text, "routes file ") && routesRecord == nullptr) {
            routesRecord = &record;
        }
    }
    rsaapi_wire::RouteLookup lookup;
    const rsaapi_wire::Route* route = nullptr;
    const std::string place =
        placeOf(code, routeRecord != nullptr ? lineOf(routeRecord->text) : 0, &route, lookup);
    std::string reason;
    if (code == CAsnPhyCmd::kRoutesMissing || code == CAsnPhyCmd::kRoutesUnreadable ||
        code == CAsnPhyCmd::kRoutesMalformed) {
        // "routes file PATH[ line N]: REASON"
        const std::size_t colon =
            routesRecord != nullptr ? routesRecord->text.rfind(": ") : std::string::npos;
        if (colon != std::string::npos) {
            reason = routesRecord->text.substr(colon + 2);
        }
    } else if (routeRecord != nullptr) {
        reason = reasonOf(routeRecord->text, route);
    }
    std::string result = place + ": " + codeName(code);
    if (!reason.empty()) {
        result += ": " + reason;
    }
    return result;
}

std::string RouteRecords::servingRoute() const
{
    // The routes are tried in the file's order, each failure with a record, until one answers:
    // the one after the last that failed.
    std::size_t failedLine = 0;
    for (const Record& record : m_records) {
        if (lineOf(record.text) != 0) {
            failedLine = lineOf(record.text);
        }
    }
    std::string path;
    if (!rsaapi_wire::routesPath(path)) {
        return std::string();
    }
    const rsaapi_wire::RouteLookup lookup =
        rsaapi_wire::findRoutes(path, kKeyServerProcessType, kKeyServerInstance);
    if (lookup.status != rsaapi_wire::RoutesStatus::found) {
        return std::string();
    }
    std::size_t next = 0;
    if (failedLine != 0) {
        while (next < lookup.routes.size() && lookup.routes[next].line != failedLine) {
            ++next;
        }
        ++next;
    }
    if (next >= lookup.routes.size()) {
        return std::string();
    }
    const rsaapi_wire::Route& route = lookup.routes[next];
    return routeName(route) + " (routes file " + path + " line " + std::to_string(route.line) + ")";
}

}  // namespace rsapw
