// The test's side of the second platform's command channel: the handler that answers every Exec.
#ifndef SECOND_PLATFORM_EXEC_HANDLER_H
#define SECOND_PLATFORM_EXEC_HANDLER_H

#include <functional>

#include "asn_phy_cmd.h"

namespace second_platform {

// What Exec returns while no handler is installed.
constexpr unsigned long kNoHandler = 0xE0000001UL;

// Called with Exec's arguments (less priority and flags), on the caller's thread, by any number
// of threads at once; its result is Exec's.
using ExecHandler =
    std::function<unsigned long(unsigned long command, const AsnType& request, AsnType& response,
                                const CProcID& target, int timeoutSeconds)>;

// Installs the handler (an empty one removes it). Any thread; calls under way finish with the
// handler they started with.
PLATFORM_COMMAND_API void setExecHandler(ExecHandler handler);

}  // namespace second_platform

#endif  // SECOND_PLATFORM_EXEC_HANDLER_H
