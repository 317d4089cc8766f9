// rsapw on a platform's own command channel and logging service: the channel tells nothing beyond
// Exec's code (key_server.h), so there is no witness, and the platform's logging service sends
// the records where the platform does.
#include "key_server.h"

namespace rsapw {

std::unique_ptr<ChannelWitness> makeChannelWitness()
{
    return nullptr;
}

void quietChannelRecords()
{
}

}  // namespace rsapw
