// For tests: TCP sockets on 127.0.0.1 at a port the system chooses, and a port that nobody
// listens on. Unix only. Each call is independent and may be made from any thread.
#ifndef RSAAPI_TESTS_LOOPBACK_PORT_H
#define RSAAPI_TESTS_LOOPBACK_PORT_H

#include <cstdint>

namespace rsaapi_test {

// A TCP socket (close-on-exec) bound to 127.0.0.1 on a port the system chooses, listening when
// `listening`; its port in `port`. The caller owns and closes it. -1 on failure, `port` untouched.
int loopbackTcpSocket(std::uint16_t& port, bool listening = true);

// A port of 127.0.0.1 that nobody listens on now: one the system gave out and that was closed
// again. 0 when no socket could be made.
std::uint16_t closedLoopbackPort();

}  // namespace rsaapi_test

#endif
