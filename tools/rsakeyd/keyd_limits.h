// Every limit of the key server, in one place, each with the reason for its value. The ones an
// operator may change are the defaults of options (options.h).
#ifndef RSAKEYD_KEYD_LIMITS_H
#define RSAKEYD_KEYD_LIMITS_H

#include <cstddef>

namespace rsakeyd {

// Connections held at once (--max-connections). Comfortably above the 256 clients that must be
// served at once; each connection holds at most one frame, so this also bounds the memory.
constexpr int kDefaultMaxConnections = 512;
// No more than a process can sensibly hold open; the descriptor limit is raised to fit.
constexpr int kMaxMaxConnections = 16384;

// Seconds a client has from its connection to the end of the answer (--request-timeout). A
// client of ours sends its request at once; this is what a silent or trickling one may hold a
// connection, and it is short enough that an operator does not wait for a stop.
constexpr int kDefaultRequestTimeoutSeconds = 5;
constexpr int kMaxRequestTimeoutSeconds = 300;

// Clients the kernel queues while the server is busy; the kernel caps it at net.core.somaxconn.
constexpr int kListenBacklog = 1024;

// Connections accepted in one turn of the event loop, so a flood of new connections cannot starve
// the ones already open.
constexpr int kAcceptsPerTurn = 64;

// Descriptors besides the connections: standard streams, the socket, the lock, the signal and
// event descriptors, the crypto library's, and the connections accepted in one turn whose
// closing waits for the end of that turn.
constexpr int kReservedDescriptors = 32 + kAcceptsPerTurn;

// Bytes read from a connection at a time; a request of ours is a few dozen bytes.
constexpr std::size_t kReadChunkBytes = 4096;

// A PEM RSA private key of 16384 bits is about 13 KB; anything larger is not a key file.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

// Moduli under this many bits are refused; under the recommended size the server warns.
constexpr int kMinModulusBits = 1024;
constexpr int kRecommendedModulusBits = 2048;

// Milliseconds the server stops accepting when it runs out of descriptors, instead of spinning
// on a socket it cannot accept from.
constexpr int kAcceptPauseMilliseconds = 100;

}  // namespace rsakeyd

#endif  // RSAKEYD_KEYD_LIMITS_H
