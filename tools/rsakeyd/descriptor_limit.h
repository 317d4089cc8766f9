// The descriptor limit a start needs: the listening sockets it serves, counted as the limit
// counts them, and the process's RLIMIT_NOFILE checked against (and, for a start, set to) what
// the connection limits need. Any thread may call these; the limit they set is the process's.
#ifndef RSAKEYD_DESCRIPTOR_LIMIT_H
#define RSAKEYD_DESCRIPTOR_LIMIT_H

#include <sys/resource.h>

#include <string>

#include "options.h"
#include "service_manager.h"

namespace rsakeyd {

// The listening sockets a start serves, as the descriptor limit counts them.
struct StartListeners {
    bool unixSocket = false;
    bool tls = false;
    int count = 0;
};
// With `handed` (a start): the options' listeners and the sockets handed over. Without (a
// check, which takes no sockets): the options alone, the options of a listener standing for the
// socket a service manager would hand over.
StartListeners startListeners(const KeydOptions& options, const HandedSockets* handed);

// Whether the descriptor limit holds every descriptor the connection limits need, and, with
// `set`, makes the soft limit exactly that (descriptor numbers stay below the event loop's
// table). Returns the limit, or 0 with a one-line `reason`.
rlim_t fitDescriptorLimit(const KeydOptions& options, const StartListeners& listeners, bool set,
                          std::string& reason);

}  // namespace rsakeyd

#endif  // RSAKEYD_DESCRIPTOR_LIMIT_H
