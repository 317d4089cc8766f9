#include "support/octets_text.h"

// The message library's header last: it brings macros of its own.
#include "security_messages.h"

namespace rsaapi_test {

std::string textOf(const AsnOcts& octets)
{
    const char* bytes = octets;
    return bytes != nullptr ? std::string(bytes, octets.Len()) : std::string();
}

}  // namespace rsaapi_test
