// The routes file: which transport and address reach each target process. One route a line,
//   PROCESSTYPE.INSTANCE ADDRESS [OPTION]...    e.g. 3000.0 unix:/run/rsaapi/keyd.sock timeout=5
//   3000.0 tls:keyd.example.org:4433 ca=/etc/rsaapi/ca.pem cert=/etc/rsaapi/app.pem
//          key=/etc/rsaapi/app.key                 (one line)
// The file is UTF-8 text (a leading byte order mark is skipped; UTF-16 is refused as such). `#`
// starts a comment at the start of a line or after a space or tab, blank lines are skipped, fields
// are separated by spaces or tabs. In double quotes spaces, tabs and `#` are plain characters and
// `""` is one quote: key="C:\Program Files\app\client.key". ADDRESS is
// `unix:PATH`, an absolute path of a Unix-domain socket, or `tls:HOST:PORT` (tcp_address.h), TLS
// over TCP. A tls route needs `ca=FILE` (the authority the server's certificate must come from),
// `cert=FILE` and `key=FILE` (the certificate and key this process presents), each an absolute
// path. `timeout=SECONDS` caps the seconds of an attempt over the route below what the caller
// asks. A target may have several lines: its routes, tried in the file's order. Any line that is
// not a valid route makes the whole file malformed. The file is read anew for every lookup. On
// Windows the file is by default %ProgramData%\rsaapi\routes, paths are absolute Windows paths
// (C:\..., C:/... or \\server\share\...), taken as UTF-8 and opened by their wide form, as is
// RSAAPI_ROUTES, and a unix route makes the file malformed. Safe on any number of threads.
#ifndef RSAAPI_WIRE_ROUTES_H
#define RSAAPI_WIRE_ROUTES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tcp_address.h"

namespace rsaapi_wire {

constexpr const char* kDefaultRoutesPath = "/etc/rsaapi/routes";
// The environment variable naming the routes file. Unset: kDefaultRoutesPath. Set but empty: no
// routes file at all, so only the in-process handlers serve.
constexpr const char* kRoutesVariable = "RSAAPI_ROUTES";
// Bounds on what is read and accepted.
constexpr std::size_t kMaxRoutesFileBytes = 1024 * 1024;
constexpr std::size_t kMaxRouteLineBytes = 4096;
constexpr int kMaxRouteTimeoutSeconds = 86400;
// What sockaddr_un holds, less the terminating zero.
constexpr std::size_t kMaxUnixSocketPathBytes = 107;

enum class RouteTransport { unixSocket, tls };

struct Route {
    std::uint16_t processType = 0;
    std::uint16_t instance = 0;
    RouteTransport transport = RouteTransport::unixSocket;
    std::string address;  // unixSocket: the socket's path; tls: the host, without brackets
    HostKind hostKind = HostKind::name;  // tls
    std::uint16_t port = 0;              // tls
    std::string caFile;                  // tls: the authority of the server's certificate
    std::string certFile;                // tls: the certificate this process presents
    std::string keyFile;                 // tls: its private key
    int timeoutSeconds = 0;              // 0: the route sets no cap
    std::size_t line = 0;                // where it stands in the file, from 1
};

struct RoutesParse {
    bool ok = true;
    std::vector<Route> routes;
    std::size_t badLine = 0;       // when not ok: the first offending line, from 1
    const char* reason = nullptr;  // when not ok: a fixed text saying what is wrong with it
};

// Parses the text of a routes file.
RoutesParse parseRoutes(const std::string& text);

enum class RoutesStatus { found, noRoute, missing, unreadable, malformed };

struct RouteLookup {
    RoutesStatus status = RoutesStatus::noRoute;
    std::vector<Route> routes;     // when found: the target's routes, at least one, in file order
    std::size_t badLine = 0;       // when malformed
    const char* reason = nullptr;  // when missing, unreadable or malformed: a fixed text
};

// Reads the routes file at `path` and finds the routes of the target, in the file's order. The
// file must be a regular file: a FIFO, a folder or a device is unreadable, found so at once,
// never waited on.
RouteLookup findRoutes(const std::string& path, std::uint16_t processType, std::uint16_t instance);

// The routes file's path from the environment (unset: kDefaultRoutesPath, on Windows
// %ProgramData%\rsaapi\routes); false when routing is switched off (set but empty).
bool routesPath(std::string& path);

}  // namespace rsaapi_wire

#endif  // RSAAPI_WIRE_ROUTES_H
