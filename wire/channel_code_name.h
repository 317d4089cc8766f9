// The names of the command channel's result codes, as exec_result.h gives them, for the
// programs' messages and records. Stateless; any thread.
#ifndef RSAAPI_WIRE_CHANNEL_CODE_NAME_H
#define RSAAPI_WIRE_CHANNEL_CODE_NAME_H

// "kNotAllowed" for exec_result::kNotAllowed; null for a code that is none of the channel's.
const char* channelCodeName(unsigned long code);

#endif  // RSAAPI_WIRE_CHANNEL_CODE_NAME_H
