#include "tls_error_queue.h"

#include <system_error>

namespace rsaapi_wire {

std::string tlsReason()
{
    const unsigned long error = ERR_peek_error();
    if (error != 0 && ERR_GET_LIB(error) == ERR_LIB_SYS) {
        // A file that cannot be opened, for one.
        return std::generic_category().message(ERR_GET_REASON(error));
    }
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    return reason != nullptr ? reason : "no reason given";
}

}  // namespace rsaapi_wire
