/*
 * Collects the log records that carry a code while the object lives and turns them into one line
 * saying why the default key could not be had. The constructor hooks the log and the destructor
 * unhooks it, so the object has to exist before the key is requested, and line() is called after.
 * line() takes the last record's code as the verdict, looks for a reason in the records with that
 * code, and adds where the routes file now points for the key server. Without such records it
 * blames the server's answer instead.
 */
#include "default_key_failure.h"

#include <cstdint>
#include <cstdio>
#include <utility>

// The platform's headers last, as the library does.
#include "asn_phy_cmd.h"
#include "log_process.h"
#include "routes.h"
#include "tcp_address.h"

namespace rsapw {
namespace {

// The key server as the library addresses it: process type 3000, instance 0.
constexpr std::uint16_t kKeyServerProcessType = 3000;
constexpr std::uint16_t kKeyServerInstance = 0;

const char kPrefix[] = "cannot get the default key: ";

bool startsWith(const std::string& text, const std::string& prefix)
{
    // compare() clamps the length to the text, so a text shorter than the prefix is simply
    // unequal.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Gives "3000.0". reasonOf matches this text inside the library's records, so a change of its form
// would make the reasons vanish from the line.
std::string targetName()
{
    return std::to_string(kKeyServerProcessType) + "." + std::to_string(kKeyServerInstance);
}

// What a route's record says after naming the route ("route of 3000.0 (routes file line 3): "),
// less the transport's own naming of its peer ("TLS with HOST:PORT: ").
std::string reasonOf(const std::string& text)
{
    const std::string route = "route of " + targetName() + " (routes file line ";
    if (!startsWith(text, route)) {
        return std::string();
    }
    const std::size_t end = text.find("): ", route.size());
    if (end == std::string::npos) {
        return std::string();
    }
    std::string reason = text.substr(end + 3);
    const std::string tls = "TLS with ";
    if (startsWith(reason, tls)) {
        // The colon between host and port has no space after it, so the search stops only behind
        // the whole peer name. If nothing follows the peer, the reason is empty.
        const std::size_t named = reason.find(": ", tls.size());
        reason = named == std::string::npos ? std::string() : reason.substr(named + 2);
    }
    return reason;
}

// Where the channel looked for the key server, as the routes file says now.
std::string placeOf(unsigned long code)
{
    std::string path;
    if (!platform_command::routesPath(path)) {
        return "routing is switched off (" + std::string(platform_command::kRoutesVariable) +
               " is set but empty)";
    }
    const platform_command::RouteLookup lookup =
        platform_command::findRoute(path, kKeyServerProcessType, kKeyServerInstance);
    const std::string file = "routes file " + path;
    switch (lookup.status) {
    case platform_command::RoutesStatus::found: {
        const platform_command::Route& route = lookup.route;
        const std::string address =
            route.transport == platform_command::RouteTransport::unixSocket
                ? "unix:" + route.address
                : "tls:" + platform_command::formatHostPort(route.address, route.hostKind,
                                                            route.port);
        return address + " (" + file + " line " + std::to_string(route.line) + ")";
    }
    case platform_command::RoutesStatus::noRoute:
        return "no route for " + targetName() + " in " + file;
    case platform_command::RoutesStatus::malformed:
        // The file is read anew here and may have changed since the request. The bad line is named
        // only if the request itself failed on a malformed file.
        if (code == CAsnPhyCmd::kRoutesMalformed) {
            return file + " line " + std::to_string(lookup.badLine);
        }
        break;
    case platform_command::RoutesStatus::missing:
    case platform_command::RoutesStatus::unreadable:
        break;
    }
    return file;
}

}  // namespace

// The hook holds this object's address, so the object must stay where it is until the destructor
// has run.
DefaultKeyFailure::DefaultKeyFailure()
{
    // Called under the logging service's lock, on the thread that logs: the library's calls
    // are made on this object's thread.
    LogProcess::setHook([this](const LogProcess::Record& record) {
        // Records without a code are dropped, so the last one kept is the last that had a code.
        if (record.hasCode) {
            m_records.push_back(Record{record.code, record.text});
        }
    });
}

DefaultKeyFailure::~DefaultKeyFailure()
{
    // Installs an empty hook and does not put back one that was set earlier.
    LogProcess::setHook(LogProcess::Hook());
}

std::string DefaultKeyFailure::codeName(unsigned long code)
{
    static const std::pair<unsigned long, const char*> kNames[] = {
        {CAsnPhyCmd::kNoHandler, "kNoHandler"},
        {CAsnPhyCmd::kNoRoute, "kNoRoute"},
        {CAsnPhyCmd::kRoutesMissing, "kRoutesMissing"},
        {CAsnPhyCmd::kRoutesUnreadable, "kRoutesUnreadable"},
        {CAsnPhyCmd::kRoutesMalformed, "kRoutesMalformed"},
        {CAsnPhyCmd::kCannotConnect, "kCannotConnect"},
        {CAsnPhyCmd::kTimedOut, "kTimedOut"},
        {CAsnPhyCmd::kPeerClosed, "kPeerClosed"},
        {CAsnPhyCmd::kProtocolError, "kProtocolError"},
        {CAsnPhyCmd::kNotAllowed, "kNotAllowed"},
        {CAsnPhyCmd::kNoKey, "kNoKey"},
        {CAsnPhyCmd::kNotServed, "kNotServed"},
        {CAsnPhyCmd::kBadRequest, "kBadRequest"},
        {CAsnPhyCmd::kRequestNotEncodable, "kRequestNotEncodable"},
        {CAsnPhyCmd::kTlsHandshakeFailed, "kTlsHandshakeFailed"},
        {CAsnPhyCmd::kCertificateRefusedByServer, "kCertificateRefusedByServer"},
        {CAsnPhyCmd::kServerCertificateRefused, "kServerCertificateRefused"},
        {CAsnPhyCmd::kTlsFilesUnusable, "kTlsFilesUnusable"},
    };
    for (const auto& name : kNames) {
        if (name.first == code) {
            return name.second;
        }
    }
    char number[32];
    // A code outside the table is shown in hexadecimal: 255 becomes "code 0xff". Even 16 digits
    // fit the buffer.
    std::snprintf(number, sizeof number, "code 0x%lx", code);
    return number;
}

std::string DefaultKeyFailure::line() const
{
    // The library's record of the request comes last and carries the channel's result.
    if (m_records.empty()) {
        return std::string(kPrefix) + "the key server's answer holds no usable key";
    }
    const unsigned long code = m_records.back().code;
    std::string reason;
    for (const Record& record : m_records) {
        // Records of other codes, such as an earlier and different failure, must not lend their
        // reason to this one.
        if (record.code != code) {
            continue;
        }
        if (code == CAsnPhyCmd::kRoutesMissing || code == CAsnPhyCmd::kRoutesUnreadable ||
            code == CAsnPhyCmd::kRoutesMalformed) {
            // "routes file PATH[ line N]: REASON"
            const std::size_t colon = record.text.rfind(": ");
            // The last ": " is taken, so one inside the path does not cut the reason short.
            if (startsWith(record.text, "routes file ") && colon != std::string::npos) {
                reason = record.text.substr(colon + 2);
            }
        } else {
            reason = reasonOf(record.text);
        }
        // The oldest record that yields a reason wins; if none does, the line ends with the code's
        // name.
        if (!reason.empty()) {
            break;
        }
    }
    std::string result = kPrefix + placeOf(code) + ": " + codeName(code);
    if (!reason.empty()) {
        result += ": " + reason;
    }
    return result;
}

}  // namespace rsapw
