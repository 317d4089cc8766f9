// Every limit of the key server, in one place, each with the reason for its value. The ones an
// operator may change are the defaults of options (options.h).
#ifndef RSAKEYD_KEYD_LIMITS_H
#define RSAKEYD_KEYD_LIMITS_H

#include <cstddef>

namespace rsakeyd {

// Connections held at once (--max-connections), once for the Unix socket and once for TLS
// connections past their handshake: each pool has this many, and only clients of its kind
// compete in it. Comfortably above the 256 clients that must be served at once; each connection
// holds at most one frame, so this also bounds the memory.
constexpr int kDefaultMaxConnections = 512;
// No more than a process can sensibly hold open; the descriptor limit is raised to fit.
constexpr int kMaxMaxConnections = 16384;

// TLS connections still in their handshake are a pool of their own (--max-startups
// START:RATE:FULL, as sshd's MaxStartups): from START of them on, a new one is refused with
// probability RATE percent, growing linearly to 100 at FULL. What anyone who reaches the port
// can hold without a certificate, so well below the connections of the served pools; the
// handshake of a client of ours takes one round trip, so 128 at once is a large burst.
constexpr int kDefaultStartupsBegin = 128;
constexpr int kDefaultStartupsRate = 30;
constexpr int kDefaultStartupsFull = 256;
constexpr int kMaxMaxStartups = 16384;
// Of those, what one source (an IPv4 address, or an IPv6 /64) may hold
// (--per-source-max-startups): below START, so a flood from one address never brings random
// refusal upon the others.
constexpr int kDefaultPerSourceMaxStartups = 64;

// The bounds of the startups pool, as the options give them.
struct StartupLimits {
    int begin = kDefaultStartupsBegin;  // from this many on, new ones may be refused early
    int rate = kDefaultStartupsRate;    // percent refused at `begin`, to 100 at `full`
    int full = kDefaultStartupsFull;    // none beyond this many
    int perSource = kDefaultPerSourceMaxStartups;  // at most this many from one source
};

// The sources that recently completed a verified handshake are remembered (source_memory.h),
// so that a flood of unauthenticated connections from other sources cannot shut them out: a
// remembered source skips early refusal and, when the startups pool is full, its new
// connection pushes out the oldest one of a source not remembered. The table keeps the most
// recent kRememberedSources (far more than the hosts a key server serves, and a few dozen KiB),
// each for kRememberedSourceSeconds after its last verified handshake: a client host that
// starts its processes hourly stays known between them.
constexpr std::size_t kRememberedSources = 1024;
constexpr int kRememberedSourceSeconds = 3600;

// A connection still in its handshake has the whole exchange's deadline (--request-timeout)
// while the startups pool holds fewer than START; from START on the deadline falls linearly to a
// tenth of it at FULL, so that a stalled connection costs a flood a new one sooner. A client of
// ours completes its handshake in one round trip, far within the shortest.
constexpr int kHandshakeDeadlineDivisor = 10;

// The deadline, in milliseconds, of a connection in its handshake while the startups pool
// holds `held`, for a whole exchange's deadline of `fullMilliseconds`.
constexpr long handshakeDeadlineMilliseconds(long fullMilliseconds, std::size_t held,
                                             const StartupLimits& limits)
{
    const long shortest = fullMilliseconds / kHandshakeDeadlineDivisor;
    const auto count = static_cast<long>(held);
    if (count >= limits.full) {
        return shortest;
    }
    if (count <= limits.begin) {
        return fullMilliseconds;
    }
    return fullMilliseconds -
           (fullMilliseconds - shortest) * (count - limits.begin) / (limits.full - limits.begin);
}

// Records of TLS connections that end before their handshake, and refusals of new ones, are
// summarised in a burst: within each window, this many are written each, and the rest counted
// for one summary record at the window's end (refusals are only counted).
constexpr int kSummaryWindowMilliseconds = 1000;
constexpr std::size_t kStartupRecordsPerWindow = 32;
// Exchanges (a connection past its handshake, every Unix one) write a record each, up to
// kExchangeRecordsPerSecond a second; beyond that they are counted by peer and outcome, for one
// record a second each with the count and the first and last time, of at most
// kExchangeRecordGroups pairs a second (the rest together as "other peers"). With the startups
// records and summaries that stays well under the 333 records a second that journald's default
// rate limit (10,000 in 30 s for a service) lets through.
constexpr std::size_t kExchangeRecordsPerSecond = 100;
constexpr std::size_t kExchangeRecordGroups = 64;
// Sources and reasons a summary tells apart; more are counted under "others".
constexpr std::size_t kSummarySources = 256;
constexpr std::size_t kSummaryReasons = 16;
// Sources a summary record names, those with the most first.
constexpr std::size_t kSummaryNamedSources = 3;

// Seconds a client has from its connection to the end of the answer (--request-timeout). A
// client of ours sends its request at once; this is what a silent or trickling one may hold a
// connection, and it is short enough that an operator does not wait for a stop.
constexpr int kDefaultRequestTimeoutSeconds = 5;
constexpr int kMaxRequestTimeoutSeconds = 300;

// What a stop on SIGTERM or SIGINT waits, at most, for the connections it still holds: a request
// on its way when the signal came is answered, a client that stalls is cut then. The stop
// promises an exit within a second; this leaves the rest of it to the end of the process.
constexpr int kStopGraceMilliseconds = 500;

// Clients the kernel queues while the server is busy; the kernel caps it at net.core.somaxconn.
constexpr int kListenBacklog = 1024;

// Connections accepted from one listening socket in one turn of the event loop, so a flood of new
// connections cannot starve the ones already open.
constexpr int kAcceptsPerTurn = 64;

// TLS threads (--tls-threads): each runs the handshakes and exchanges of the sources that fall
// to it, with pools of its own. By default one a core, up to kDefaultMostTlsThreads: a handshake
// costs one signature of the server key, and a few cores serve thousands a second while the
// rest stay for the Unix socket and the system; kMaxTlsThreads bounds what an option may ask.
constexpr int kDefaultMostTlsThreads = 4;
constexpr int kMaxTlsThreads = 64;

// New connections the TLS listeners' thread hands to a TLS thread that has not taken them yet:
// as many as the kernel queues for a busy server (kListenBacklog), so that a TLS thread behind
// a burst holds its sources' connections as the listen queue held them, while the listeners'
// thread goes on for the other TLS threads. One that finds the queue full is closed at once,
// and counted in a summary, as a full listen queue refuses.
constexpr int kHandOffQueueConnections = kListenBacklog;

// Sources whose TLS thread the listeners' thread remembers, each until its connections there
// have surely ended (the exchange's deadline, the linger after a refusal, and this margin for
// the wait in the queue): far more client hosts than a key server has. Past that many at once (a
// flood from a whole IPv6 prefix), a new source's thread comes from a hash of it, and one source
// may then meet the pools of two TLS threads.
constexpr std::size_t kRoutedSources = 65536;
constexpr int kSourceRouteMarginMilliseconds = 10000;

// Descriptors besides the connections: standard streams, the listening sockets, the lock, the
// signal and event descriptors, the crypto library's, and the connections accepted in one turn
// (from each listening socket) whose closing waits for the end of that turn.
constexpr int reservedDescriptors(int listeners)
{
    return 32 + kAcceptsPerTurn * listeners;
}

// Descriptors of the TLS threads besides their connections: each thread's queue and event loop
// (a pipe, an epoll descriptor and the loop's notification pipe), the same for the thread of the
// TLS listeners, and the connections each queue may hold.
constexpr int tlsThreadDescriptors(int threads)
{
    return 8 * (threads + 1) + threads * kHandOffQueueConnections;
}

// Times a starting server takes the socket's lock file anew when the file it locked was removed
// at once by a server that stopped: two stops in a row are already rare.
constexpr int kLockAttempts = 8;

// Listening sockets at most: one Unix socket and a few TLS addresses (IPv4 and IPv6, say).
constexpr int kMaxTlsListeners = 8;

// After a failed TLS handshake the server has sent its alert and ended its side; it reads what
// the client still sends, for at most this long, so that closing does not reset the connection
// before the client has read the alert (which tells it why it was refused).
constexpr int kTlsLingerMilliseconds = 1000;

// The client's certificate chain a handshake takes at most; a client certificate and an
// intermediate are a few KiB. Bounds, with OpenSSL's own bound on a ClientHello, what a
// connection holds while its handshake is under way.
constexpr long kMaxClientCertificateBytes = 32 * 1024;

// A certificate subject in an exchange's record is cut after this many bytes.
constexpr std::size_t kMaxSubjectTextBytes = 256;

// A Unix peer's supplementary groups are read with room for this many first, and again with the
// room the kernel asks for when it has more, up to the kernel's own most (NGROUPS_MAX).
constexpr std::size_t kFirstPeerGroups = 64;
constexpr std::size_t kMostPeerGroups = 65536;

// Bytes read from a connection at a time; a request of ours is a few dozen bytes.
constexpr std::size_t kReadChunkBytes = 4096;

// A PEM RSA private key of 16384 bits is about 13 KB; anything larger is not a key file.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

// A TLS certificate file (a chain of a few certificates) or authority file (a bundle: the whole
// of the system's store is about 200 KiB in PEM) is read into memory up to this size; a larger
// one is refused rather than read without end.
constexpr std::size_t kMaxCertificateFileBytes = 1024 * 1024;

// Moduli under this many bits are refused; under the recommended size the server warns.
constexpr int kMinModulusBits = 1024;
constexpr int kRecommendedModulusBits = 2048;

// The crypto library's secure heap, locked memory left out of core dumps, holds the private
// numbers of the key objects the server makes: the served key while its file is read and
// checked, the TLS key for as long as the TLS settings live, each twice while a reload reads the
// new one beside the old, and the ephemeral keys of the TLS handshakes under way. Its size is
// fixed at start, so it is sized from the key files then:
// - OpenSSL 3.0 keeps the key of a file of S bytes in less than S bytes of the heap (d, p, q,
//   the three CRT values and the Montgomery values a check adds: 1408 bytes for a 2048-bit key
//   in a file of 1708 bytes, 2304 for 4096 bits and 3272 bytes, 4096 for 8192 bits and 6392);
//   the heap hands out powers of two, which can double that, and it fragments: so each byte of
//   a key file gets kKeyHeapBytesPerFileByte, and twice that, for the reload.
// - A handshake keeps its ephemeral key there (a block of 32 bytes for X25519, measured; 128
//   for P-521's 66 bytes), and the connection's TLS state keeps it until the connection ends:
//   kKeyHeapBytesPerHandshake for each TLS connection that may be alive at once, those in
//   their handshake (the startups pool's FULL, for every TLS listener, handed over or not)
//   and those past it (--max-connections), in each TLS thread's pools: tlsSessionsAtOnce().
// - The sum is rounded up to the power of two the heap must be, and is at least
//   kMinKeyHeapBytes: four 16384-bit keys (about 9 KiB each), the served key and the TLS key
//   each beside its reload, so that a reload to a key larger than the one the server started
//   with fits for any modulus the library takes. A reload whose key does not fit fails, and the
//   old key stays.
constexpr std::size_t kKeyHeapBytesPerFileByte = 4;
constexpr std::size_t kKeyHeapBytesPerHandshake = 128;
constexpr std::size_t kMinKeyHeapBytes = 64 * 1024;
// The heap's least block: a BIGNUM's words are 8 bytes, an X25519 key 32.
constexpr std::size_t kKeyHeapMinimumBlock = 16;

// The TLS connections alive at once, each with its ephemeral key: in each of `tlsThreads` TLS
// threads, its startups pool's `startupsFull` in their handshake (one pool for all TLS
// listeners) and `maxConnections` past it.
constexpr int tlsSessionsAtOnce(int startupsFull, int maxConnections, int tlsThreads)
{
    return tlsThreads * (startupsFull + maxConnections);
}

// The secure heap's size for a served key file of `keyFileBytes`, a TLS key file of
// `tlsKeyFileBytes` (0 without TLS) and `tlsConnections` TLS connections at once (0 without
// TLS: tlsSessionsAtOnce).
constexpr std::size_t keyHeapBytes(std::size_t keyFileBytes, std::size_t tlsKeyFileBytes,
                                   int tlsConnections)
{
    // A larger file is refused as no key file.
    const std::size_t fileBytes =
        (keyFileBytes < kMaxKeyFileBytes ? keyFileBytes : kMaxKeyFileBytes) +
        (tlsKeyFileBytes < kMaxKeyFileBytes ? tlsKeyFileBytes : kMaxKeyFileBytes);
    const std::size_t handshakes =
        tlsConnections > 0 ? static_cast<std::size_t>(tlsConnections) : 0;
    const std::size_t wanted =
        2 * kKeyHeapBytesPerFileByte * fileBytes + kKeyHeapBytesPerHandshake * handshakes;
    std::size_t size = kMinKeyHeapBytes;
    while (size < wanted) {
        size *= 2;
    }
    return size;
}

// Milliseconds the server stops accepting when it runs out of descriptors, instead of spinning
// on a socket it cannot accept from.
constexpr int kAcceptPauseMilliseconds = 100;

// Milliseconds between tries of a READY=1, RELOADING=1 or STOPPING=1 that the service manager's
// full notification queue did not take: soon enough for its start and stop timeouts (seconds),
// rare enough to cost nothing while it is stalled.
constexpr int kNotifyRetryMilliseconds = 100;

}  // namespace rsakeyd

#endif  // RSAKEYD_KEYD_LIMITS_H
