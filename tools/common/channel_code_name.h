// The names of the command channel's result codes, as its header gives them, for the programs'
// messages and records. Stateless; any thread.
#ifndef TOOLS_CHANNEL_CODE_NAME_H
#define TOOLS_CHANNEL_CODE_NAME_H

// "kNotAllowed" for CAsnPhyCmd::kNotAllowed; null for a code that is none of the channel's.
const char* channelCodeName(unsigned long code);

#endif  // TOOLS_CHANNEL_CODE_NAME_H
