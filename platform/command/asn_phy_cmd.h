// Stand-in for the platform's command channel. Exec serves a command from a handler registered in
// the process for the target (the unit tests' seam) when there is one, and otherwise runs one
// request/answer exchange with the target process over the routes that the routes file gives it,
// in the file's order until one answers (see routes.h; the wire format is in frame.h). A
// deployment links the platform's own channel.
#ifndef PLATFORM_ASN_PHY_CMD_H
#define PLATFORM_ASN_PHY_CMD_H

#include <cstdint>
#include <functional>

#include "command_api.h"

class AsnType;

// The process a command goes to.
struct PLATFORM_COMMAND_API CProcID {
    CProcID(std::uint16_t processType = 0, std::uint16_t instance = 0)
        : processType(processType), instance(instance)
    {
    }

    std::uint16_t processType;
    std::uint16_t instance;
};

inline bool operator==(const CProcID& a, const CProcID& b)
{
    return a.processType == b.processType && a.instance == b.instance;
}

// All members are safe to call from any thread, on any number of threads at once.
class PLATFORM_COMMAND_API CAsnPhyCmd {
public:
    // Exec's results other than 0, each for one cause (the README has the operator's table).
    // No handler is registered for the target and command, and routing is switched off
    // (RSAAPI_ROUTES set but empty).
    static constexpr unsigned long kNoHandler = 0xFFFF0001UL;
    // The routes file has no line for the target.
    static constexpr unsigned long kNoRoute = 0xFFFF0002UL;
    // The routes file does not exist.
    static constexpr unsigned long kRoutesMissing = 0xFFFF0003UL;
    // The routes file exists but cannot be read (permissions, a directory, over 1 MiB).
    static constexpr unsigned long kRoutesUnreadable = 0xFFFF0004UL;
    // A line of the routes file is not a valid route; a log record names the file and line.
    static constexpr unsigned long kRoutesMalformed = 0xFFFF0005UL;
    // Nothing accepts connections at the route's address, or the caller may not connect.
    static constexpr unsigned long kCannotConnect = 0xFFFF0006UL;
    // Connecting, sending and waiting for the whole answer took longer than allowed.
    static constexpr unsigned long kTimedOut = 0xFFFF0007UL;
    // The peer closed the connection, or it broke, before the whole answer arrived.
    static constexpr unsigned long kPeerClosed = 0xFFFF0008UL;
    // The answer is not a valid frame, is for another command or target, carries an unknown
    // status or bytes after it, or its body does not decode into the response.
    static constexpr unsigned long kProtocolError = 0xFFFF0009UL;
    // The server refused the caller (it is not in the server's allow lists).
    static constexpr unsigned long kNotAllowed = 0xFFFF000AUL;
    // The server has no key to answer with.
    static constexpr unsigned long kNoKey = 0xFFFF000BUL;
    // The server does not serve this command.
    static constexpr unsigned long kNotServed = 0xFFFF000CUL;
    // The server found the request invalid.
    static constexpr unsigned long kBadRequest = 0xFFFF000DUL;
    // The request does not encode, or not within a frame, or its command exceeds 32 bits.
    static constexpr unsigned long kRequestNotEncodable = 0xFFFF000EUL;
    // TLS routes. Each failure also writes an error record that says why.
    // The TLS handshake did not complete: no common protocol version or cipher suite, the peer
    // does not speak TLS, or it closed the connection during the handshake.
    static constexpr unsigned long kTlsHandshakeFailed = 0xFFFF000FUL;
    // The server refused the certificate this process presented (another authority, expired,
    // revoked, or none).
    static constexpr unsigned long kCertificateRefusedByServer = 0xFFFF0010UL;
    // The server's certificate failed verification: not from the route's authority, expired, or
    // not naming the route's host.
    static constexpr unsigned long kServerCertificateRefused = 0xFFFF0011UL;
    // The route's ca, cert or key file cannot be read or used, or the key does not match the
    // certificate.
    static constexpr unsigned long kTlsFilesUnusable = 0xFFFF0012UL;
    // The TLS library cannot set up in this process (out of memory, or of thread-local storage),
    // whatever the route's files.
    static constexpr unsigned long kTlsUnavailable = 0xFFFF0013UL;

    // Sends `request` to `target` and waits for `response`; 0 means the response was received and
    // decoded (for the key command: with a modulus and both exponents as hexadecimal text). An
    // exchange takes at most `timeoutSeconds` (60 when not positive) over all the target's
    // routes, each attempt at most its route's timeout. Every route's failure but kNotAllowed
    // moves on to the next route, with an error record naming the route's line; when none
    // answers, the result is the last attempt's. `priority` and `flags` reach in-process
    // handlers; routes ignore them.
    static unsigned long Exec(unsigned long command, const AsnType& request, AsnType& response,
                              const CProcID& target, int timeoutSeconds, unsigned char priority,
                              unsigned short flags);

    // One Exec call as a handler sees it.
    struct Call {
        unsigned long command;
        const AsnType& request;
        AsnType& response;
        CProcID target;
        int timeoutSeconds;
        unsigned char priority;
        unsigned short flags;
    };
    using Handler = std::function<unsigned long(const Call&)>;

    // Registers (or, with an empty handler, removes) the handler for a target and command.
    static void setHandler(const CProcID& target, unsigned long command, Handler handler);
    static void clearHandlers();
};

#endif  // PLATFORM_ASN_PHY_CMD_H
