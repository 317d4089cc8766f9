#include "routes.h"

#include <cctype>
#include <cstdlib>

#include "whole_file.h"
#if defined(_WIN32)
#include "wide_text.h"
#endif

namespace rsaapi_wire {
namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// A decimal number of at most `max`, digits only.
bool parseNumber(const std::string& text, unsigned long max, unsigned long& value)
{
    if (text.empty() || text.size() > 10) {
        return false;
    }
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    return value <= max;
}

// Splits a line into its fields, without its comment. A field is separated by spaces or tabs; in
// double quotes, spaces, tabs and `#` are plain characters and `""` is one quote. `#` starts a
// comment at the start of the line or after a blank. False with a reason when a quote is not
// closed or a control character stands outside the comment.
bool fieldsOf(const std::string& line, std::vector<std::string>& fields, const char*& reason)
{
    std::string field;
    bool inField = false;
    bool quoted = false;
    for (std::size_t at = 0; at < line.size(); ++at) {
        const char c = line[at];
        if (static_cast<unsigned char>(c) < 0x20 && !isBlank(c)) {
            reason = "control character";
            return false;
        }
        if (quoted) {
            if (c != '"') {
                field += c;
            } else if (at + 1 < line.size() && line[at + 1] == '"') {
                field += '"';
                ++at;
            } else {
                quoted = false;
            }
            continue;
        }
        if (isBlank(c)) {
            if (inField) {
                fields.push_back(field);
                field.clear();
                inField = false;
            }
            continue;
        }
        if (c == '#' && !inField) {
            break;  // the rest of the line is a comment
        }
        inField = true;
        if (c == '"') {
            quoted = true;
        } else {
            field += c;
        }
    }
    if (quoted) {
        reason = "a quoted value has no closing quote";
        return false;
    }
    if (inField) {
        fields.push_back(field);
    }
    return true;
}

// Whether `path` is absolute on this system: /... on POSIX; on Windows a drive's C:\... or
// C:/..., or a share's \\server\share\....
bool isAbsolutePath(const std::string& path)
{
#if defined(_WIN32)
    const auto isSlash = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) != 0 &&
        path[1] == ':' && isSlash(path[2])) {
        return true;
    }
    if (path.size() < 5 || path[0] != '\\' || path[1] != '\\') {
        return false;
    }
    const std::size_t server = path.find('\\', 2);
    return server != std::string::npos && server > 2 && server + 1 < path.size() &&
           path[server + 1] != '\\';
#else
    return !path.empty() && path[0] == '/';
#endif
}

// One line without its comment: true with `hasRoute` false for a blank line; false with a reason.
bool parseLine(const std::string& text, Route& route, bool& hasRoute, const char*& reason)
{
    hasRoute = false;
    if (text.size() > kMaxRouteLineBytes) {
        reason = "line too long";
        return false;
    }
    std::vector<std::string> fields;
    if (!fieldsOf(text, fields, reason)) {
        return false;
    }
    if (fields.empty()) {
        return true;
    }

    const std::string& target = fields[0];
    const std::size_t dot = target.find('.');
    unsigned long processType = 0;
    unsigned long instance = 0;
    if (dot == std::string::npos || !parseNumber(target.substr(0, dot), 0xFFFF, processType) ||
        !parseNumber(target.substr(dot + 1), 0xFFFF, instance)) {
        reason = "target is not PROCESSTYPE.INSTANCE (numbers 0 to 65535)";
        return false;
    }
    route.processType = static_cast<std::uint16_t>(processType);
    route.instance = static_cast<std::uint16_t>(instance);

    if (fields.size() < 2) {
        reason = "no address";
        return false;
    }
    const std::string& address = fields[1];
    const std::size_t colon = address.find(':');
    const std::string transport = address.substr(0, colon);
    if (colon == std::string::npos) {
        reason = "address is not TRANSPORT:ADDRESS";
        return false;
    }
    if (transport == "unix") {
#if defined(_WIN32)
        reason = "unix routes do not work on Windows, which reaches the key server over tls";
        return false;
#endif
        route.transport = RouteTransport::unixSocket;
        route.address = address.substr(colon + 1);
        if (route.address.empty() || route.address[0] != '/') {
            reason = "unix socket path is not absolute";
            return false;
        }
        if (route.address.size() > kMaxUnixSocketPathBytes) {
            reason = "unix socket path too long";
            return false;
        }
    } else if (transport == "tls") {
        route.transport = RouteTransport::tls;
        HostPort endpoint;
        if (!parseHostPort(address.substr(colon + 1), false, endpoint, reason)) {
            return false;
        }
        route.address = endpoint.host;
        route.hostKind = endpoint.kind;
        route.port = endpoint.port;
    } else {
        reason = "unknown transport";
        return false;
    }

    route.timeoutSeconds = 0;
    for (std::size_t i = 2; i < fields.size(); ++i) {
        const std::string& option = fields[i];
        const std::size_t equals = option.find('=');
        const std::string name = option.substr(0, equals);
        if (equals == std::string::npos) {
            reason = "unknown option";
            return false;
        }
        const std::string value = option.substr(equals + 1);
        if (name == "timeout") {
            unsigned long seconds = 0;
            if (route.timeoutSeconds != 0) {
                reason = "timeout given twice";
                return false;
            }
            if (!parseNumber(value, kMaxRouteTimeoutSeconds, seconds) || seconds == 0) {
                reason = "timeout is not a whole number of seconds from 1 to 86400";
                return false;
            }
            route.timeoutSeconds = static_cast<int>(seconds);
            continue;
        }
        std::string* file = name == "ca"     ? &route.caFile
                            : name == "cert" ? &route.certFile
                            : name == "key"  ? &route.keyFile
                                             : nullptr;
        if (file == nullptr) {
            reason = "unknown option";
            return false;
        }
        if (route.transport != RouteTransport::tls) {
            reason = "ca, cert and key are options of tls routes only";
            return false;
        }
        if (!file->empty()) {
            reason = "ca, cert or key given twice";
            return false;
        }
        if (!isAbsolutePath(value)) {
            reason = "ca, cert and key files must be absolute paths";
            return false;
        }
        *file = value;
    }
    if (route.transport == RouteTransport::tls &&
        (route.caFile.empty() || route.certFile.empty() || route.keyFile.empty())) {
        reason = "a tls route needs ca=FILE, cert=FILE and key=FILE";
        return false;
    }
    hasRoute = true;
    return true;
}

}  // namespace

RoutesParse parseRoutes(const std::string& text)
{
    RoutesParse parse;
    // UTF-16 (what some Windows tools write) is refused as such: one NUL of the first two bytes,
    // or its byte order mark.
    if (text.size() >= 2 &&
        ((text[0] == '\0') != (text[1] == '\0') || text.compare(0, 2, "\xFF\xFE") == 0 ||
         text.compare(0, 2, "\xFE\xFF") == 0)) {
        return RoutesParse{false, {}, 1, "the file is UTF-16 text: save it as UTF-8"};
    }
    // A UTF-8 byte order mark at the start (what some Windows tools write) is no part of the text.
    std::size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::size_t number = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        ++number;
        Route route;
        bool hasRoute = false;
        const char* reason = nullptr;
        if (!parseLine(text.substr(start, end - start), route, hasRoute, reason)) {
            return RoutesParse{false, {}, number, reason};
        }
        if (hasRoute) {
            route.line = number;
            parse.routes.push_back(route);
        }
        start = end + 1;
    }
    return parse;
}

RouteLookup findRoutes(const std::string& path, std::uint16_t processType, std::uint16_t instance)
{
    RouteLookup lookup;
    const WholeFile file(path, kMaxRoutesFileBytes);
    switch (file.status()) {
    case FileReadStatus::ok:
        break;
    case FileReadStatus::missing:
        lookup.status = RoutesStatus::missing;
        lookup.reason = "no such file";
        return lookup;
    case FileReadStatus::denied:
        lookup.status = RoutesStatus::unreadable;
        lookup.reason = "permission denied";
        return lookup;
    case FileReadStatus::notRegular:
        // A folder, or a FIFO that would hold the call until somebody writes to it.
        lookup.status = RoutesStatus::unreadable;
        lookup.reason = "is not a regular file";
        return lookup;
    case FileReadStatus::tooLarge:
        lookup.status = RoutesStatus::unreadable;
        lookup.reason = "larger than 1 MiB";
        return lookup;
    case FileReadStatus::unreadable:
        lookup.status = RoutesStatus::unreadable;
        lookup.reason = "cannot read";
        return lookup;
    }
    const std::string text = file.text();

    const RoutesParse parse = parseRoutes(text);
    if (!parse.ok) {
        lookup.status = RoutesStatus::malformed;
        lookup.badLine = parse.badLine;
        lookup.reason = parse.reason;
        return lookup;
    }
    for (const Route& route : parse.routes) {
        if (route.processType == processType && route.instance == instance) {
            lookup.routes.push_back(route);
        }
    }
    lookup.status = lookup.routes.empty() ? RoutesStatus::noRoute : RoutesStatus::found;
    return lookup;
}

bool routesPath(std::string& path)
{
#if defined(_WIN32)
    // Read as wide text and kept as UTF-8, so any path Windows can name works.
    if (!environmentUtf8(L"RSAAPI_ROUTES", path)) {
        // %ProgramData%\rsaapi\routes: the machine's own data, where services keep theirs.
        std::string programData;
        if (!environmentUtf8(L"ProgramData", programData) || programData.empty()) {
            programData = "C:\\ProgramData";
        }
        path = programData + "\\rsaapi\\routes";
        return true;
    }
#else
    const char* value = std::getenv(kRoutesVariable);
    if (value == nullptr) {
        path = kDefaultRoutesPath;
        return true;
    }
    path = value;
#endif
    return !path.empty();
}

}  // namespace rsaapi_wire
