// The key server as every side names it: the process the library, rsapw and the channel send the
// request for the default key to, and that request's command (FRAME_CMD_GET_RSAKEY). Constants
// only, so that the library may include this header without linking anything of the wire.
#ifndef RSAAPI_WIRE_KEY_SERVER_TARGET_H
#define RSAAPI_WIRE_KEY_SERVER_TARGET_H

#include <cstdint>

namespace rsaapi_wire {

// The target process {3000, 0}: its process type and instance.
constexpr std::uint16_t kKeyServerProcessType = 3000;
constexpr std::uint16_t kKeyServerInstance = 0;

// The command that asks the key server for the default key.
constexpr std::uint32_t kCommandGetRsaKey = 0x3FFBAF;

}  // namespace rsaapi_wire

#endif  // RSAAPI_WIRE_KEY_SERVER_TARGET_H
