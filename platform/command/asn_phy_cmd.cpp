#include "asn_phy_cmd.h"

#include <map>
#include <mutex>
#include <tuple>
#include <utility>

namespace {

using HandlerKey = std::tuple<std::uint16_t, std::uint16_t, unsigned long>;

std::mutex& handlersMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<HandlerKey, CAsnPhyCmd::Handler>& handlers()
{
    static std::map<HandlerKey, CAsnPhyCmd::Handler> registered;
    return registered;
}

HandlerKey keyOf(const CProcID& target, unsigned long command)
{
    return HandlerKey(target.processType, target.instance, command);
}

}  // namespace

unsigned long CAsnPhyCmd::Exec(unsigned long command, const AsnType& request, AsnType& response,
                               const CProcID& target, int timeoutSeconds, unsigned char priority,
                               unsigned short flags)
{
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(handlersMutex());
        const auto found = handlers().find(keyOf(target, command));
        if (found == handlers().end()) {
            return kNoHandler;
        }
        handler = found->second;
    }
    // Called without the lock, so a handler may block or register handlers.
    return handler(Call{command, request, response, target, timeoutSeconds, priority, flags});
}

void CAsnPhyCmd::setHandler(const CProcID& target, unsigned long command, Handler handler)
{
    std::lock_guard<std::mutex> lock(handlersMutex());
    if (handler) {
        handlers()[keyOf(target, command)] = std::move(handler);
    } else {
        handlers().erase(keyOf(target, command));
    }
}

void CAsnPhyCmd::clearHandlers()
{
    std::lock_guard<std::mutex> lock(handlersMutex());
    handlers().clear();
}
