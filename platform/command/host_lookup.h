// The channel's resolution of a TCP endpoint (tcp_address.h) to socket addresses within a
// deadline, with at most a few lookups of one endpoint under way. Safe on any number of threads.
#ifndef PLATFORM_COMMAND_HOST_LOOKUP_H
#define PLATFORM_COMMAND_HOST_LOOKUP_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "command_api.h"
#include "system_socket.h"
#include "tcp_address.h"

namespace platform_command {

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
PLATFORM_COMMAND_API LookupStatus lookUpHost(const rsaapi_wire::HostPort& endpoint,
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

#endif  // PLATFORM_COMMAND_HOST_LOOKUP_H
