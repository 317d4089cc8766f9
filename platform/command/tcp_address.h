// A TCP endpoint as routes and the key server's options write it, HOST:PORT, and its resolution
// to socket addresses within a deadline. HOST is an IPv4 address (127.0.0.1), an IPv6 address in
// brackets ([::1]) or a DNS name (keyd.example.org). Safe on any number of threads.
#ifndef PLATFORM_COMMAND_TCP_ADDRESS_H
#define PLATFORM_COMMAND_TCP_ADDRESS_H

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "command_api.h"

namespace platform_command {

enum class HostKind { ipv4, ipv6, name };

struct HostPort {
    std::string host;  // without the brackets of an IPv6 address
    HostKind kind = HostKind::name;
    std::uint16_t port = 0;
};

// Reads HOST:PORT. PORT is 1 to 65535, or also 0 when `allowPortZero`. False with a fixed text
// in `reason` saying what is wrong.
PLATFORM_COMMAND_API bool parseHostPort(const std::string& text, bool allowPortZero,
                                        HostPort& out, const char*& reason);

// HOST:PORT again, with brackets around an IPv6 address.
PLATFORM_COMMAND_API std::string formatHostPort(const std::string& host, HostKind kind,
                                                std::uint16_t port);

struct SocketAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// busy: the bound of lookups under way for the endpoint was reached; no lookup was started.
enum class LookupStatus { found, notFound, timedOut, busy };

// At most this many lookups of one HOST:PORT run at once. A name server that does not answer
// keeps each lookup's thread (and its socket) until the resolver gives up, after all its
// timeouts and retries, however soon the caller stops waiting; past this bound a call fails at
// once instead of leaving one more such thread behind. Four leave room for a few callers at once
// while a lookup is slow, and bound what a silent name server costs a route.
constexpr int kMaxLookupsUnderWay = 4;

// The addresses of `endpoint`, in the resolver's order. An address is taken as it stands; a name
// goes to the system's resolver, which runs on a thread of its own so that the caller waits no
// longer than the deadline (a lookup still running then ends on its own, unwaited for; the
// thread owns all it uses). With kMaxLookupsUnderWay lookups of the endpoint under way, `busy`
// at once.
PLATFORM_COMMAND_API LookupStatus lookUpHost(const HostPort& endpoint,
                                             std::chrono::steady_clock::time_point deadline,
                                             std::vector<SocketAddress>& addresses);

// What resolves a name: fills `addresses` with those of `host`, each with `port`, and says
// whether it found any. Runs on the lookup's thread; may block.
using NameResolver = bool (*)(const std::string& host, std::uint16_t port,
                              std::vector<SocketAddress>& addresses);

// The tests' seam: lookups started from now on use `resolver` (null: the system's resolver
// again), so that a test can hold lookups without a name server. Any thread.
PLATFORM_COMMAND_API void setNameResolver(NameResolver resolver);

}  // namespace platform_command

#endif  // PLATFORM_COMMAND_TCP_ADDRESS_H
