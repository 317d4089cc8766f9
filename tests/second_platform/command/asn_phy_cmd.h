// The second platform's command channel, as the library calls it: Exec sends a request to a
// process and waits for its response. Here the answer comes from the handler a test installs
// (exec_handler.h), with no routes and no sockets. Safe to call from any thread.
#ifndef SECOND_PLATFORM_ASN_PHY_CMD_H
#define SECOND_PLATFORM_ASN_PHY_CMD_H

#include <cstdint>

#include "command_api.h"

class AsnType;

// A process: its type and its instance.
struct CProcID {
    constexpr CProcID(std::uint16_t processType, std::uint16_t instance)
        : processType(processType), instance(instance)
    {
    }

    std::uint16_t processType;
    std::uint16_t instance;
};

class PLATFORM_COMMAND_API CAsnPhyCmd {
public:
    // 0 when `response` holds the target's answer; any other value is the cause of a failure.
    static unsigned long Exec(unsigned long command, const AsnType& request, AsnType& response,
                              const CProcID& target, int timeoutSeconds, unsigned char priority,
                              unsigned short flags);
};

#endif  // SECOND_PLATFORM_ASN_PHY_CMD_H
