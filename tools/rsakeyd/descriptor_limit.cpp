/*
 * Works out how many descriptors the configured limits can take at worst and holds the process's
 * RLIMIT_NOFILE against that number. startListeners settles which kinds of listener there are and
 * how many; its result feeds fitDescriptorLimit, which adds connections and reserves, refuses if
 * the hard limit is lower, and on request sets the soft limit.
 */
#include "descriptor_limit.h"

#include <algorithm>
#include <cerrno>

#include "keyd_limits.h"
#include "message_text.h"

namespace rsakeyd {

StartListeners startListeners(const KeydOptions& options, const HandedSockets* handed)
{
    StartListeners listeners;
    const int tlsGiven = static_cast<int>(options.tlsListens.size());
    if (handed != nullptr) {
        const int handedUnix = handed->count(HandedSocket::Kind::unixStream);
        const int handedTcp = handed->count(HandedSocket::Kind::tcpStream);
        listeners.unixSocket = !options.socketPath.empty() || handedUnix > 0;
        listeners.tls = tlsGiven > 0 || handedTcp > 0;
        // The Unix side counts once, however it is given, while TCP sockets add up: a socket path,
        // two TLS addresses and one handed TCP socket make 4.
        listeners.count = (listeners.unixSocket ? 1 : 0) + tlsGiven + handedTcp;
        return listeners;
    }
    listeners.unixSocket =
        !options.socketPath.empty() || !options.allowUids.empty() || !options.allowGids.empty();
    listeners.tls = tlsGiven > 0 || !options.tlsCertFile.empty();
    // A certificate without an address still counts as one TLS listener.
    listeners.count = (listeners.unixSocket ? 1 : 0) + std::max(tlsGiven, listeners.tls ? 1 : 0);
    return listeners;
}

rlim_t fitDescriptorLimit(const KeydOptions& options, const StartListeners& listeners, bool set,
                          std::string& reason)
{
    // Each TLS thread has pools of its own.
    const int connections =
        (listeners.unixSocket ? options.maxConnections : 0) +
        (listeners.tls ? options.tlsThreads * (options.maxConnections + options.startups.full) : 0);
    // With 100 connections, 2 TLS threads, 50 startups and both listeners, `connections` is 100 +
    // 2 * 150 = 400, before the reserves.
    const rlim_t needed = static_cast<rlim_t>(connections) + reservedDescriptors(listeners.count) +
                          (listeners.tls ? tlsThreadDescriptors(options.tlsThreads) : 0);
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        reason = "cannot read the descriptor limit: " + errnoText(errno);
        return 0;
    }
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
        reason = "the connection limits (" + std::to_string(connections) +
                 " connections at once) need " + std::to_string(needed) +
                 " descriptors, but the limit is " + std::to_string(limit.rlim_max);
        return 0;
    }
    // This may lower the soft limit as well as raise it; the hard limit is passed back unchanged.
    if (set && limit.rlim_cur != needed) {
        limit.rlim_cur = needed;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            reason = "cannot set the descriptor limit to " + std::to_string(needed) + ": " +
                     errnoText(errno);
            return 0;
        }
    }
    return needed;
}

}  // namespace rsakeyd
