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
#include "exec_result.h"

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
    // Exec's results other than 0, each for one cause: exec_result.h says which.
    static constexpr unsigned long kNoHandler = rsaapi_wire::exec_result::kNoHandler;
    static constexpr unsigned long kNoRoute = rsaapi_wire::exec_result::kNoRoute;
    static constexpr unsigned long kRoutesMissing = rsaapi_wire::exec_result::kRoutesMissing;
    static constexpr unsigned long kRoutesUnreadable = rsaapi_wire::exec_result::kRoutesUnreadable;
    static constexpr unsigned long kRoutesMalformed = rsaapi_wire::exec_result::kRoutesMalformed;
    static constexpr unsigned long kCannotConnect = rsaapi_wire::exec_result::kCannotConnect;
    static constexpr unsigned long kTimedOut = rsaapi_wire::exec_result::kTimedOut;
    static constexpr unsigned long kPeerClosed = rsaapi_wire::exec_result::kPeerClosed;
    static constexpr unsigned long kProtocolError = rsaapi_wire::exec_result::kProtocolError;
    static constexpr unsigned long kNotAllowed = rsaapi_wire::exec_result::kNotAllowed;
    static constexpr unsigned long kNoKey = rsaapi_wire::exec_result::kNoKey;
    static constexpr unsigned long kNotServed = rsaapi_wire::exec_result::kNotServed;
    static constexpr unsigned long kBadRequest = rsaapi_wire::exec_result::kBadRequest;
    static constexpr unsigned long kRequestNotEncodable =
        rsaapi_wire::exec_result::kRequestNotEncodable;
    static constexpr unsigned long kTlsHandshakeFailed =
        rsaapi_wire::exec_result::kTlsHandshakeFailed;
    static constexpr unsigned long kCertificateRefusedByServer =
        rsaapi_wire::exec_result::kCertificateRefusedByServer;
    static constexpr unsigned long kServerCertificateRefused =
        rsaapi_wire::exec_result::kServerCertificateRefused;
    static constexpr unsigned long kTlsFilesUnusable = rsaapi_wire::exec_result::kTlsFilesUnusable;
    static constexpr unsigned long kTlsUnavailable = rsaapi_wire::exec_result::kTlsUnavailable;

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
