// Stand-in for the platform's command channel. Instead of a transport, a process (in practice a
// test) registers a handler for a target and a command code; Exec calls it on the calling thread.
// A deployment links the platform's own command channel instead.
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

// All members are safe to call from any thread.
class PLATFORM_COMMAND_API CAsnPhyCmd {
public:
    // Exec's answer when no handler is registered for the target and command.
    static constexpr unsigned long kNoHandler = 0xFFFF0001UL;

    // Sends `request` to `target` and waits for `response`; 0 means the response was received.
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
