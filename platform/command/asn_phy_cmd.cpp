#include "asn_phy_cmd.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "answer_reader.h"
#include "frame.h"
#include "log_process.h"
#include "routes.h"
#include "transport.h"

#if defined(_MSC_VER)
#  define CHANNEL_FUNCTION_SIGNATURE __FUNCSIG__
#else
#  define CHANNEL_FUNCTION_SIGNATURE __PRETTY_FUNCTION__
#endif

namespace {

using namespace platform_command;

constexpr int kErrorLevel = 5;
// An exchange's seconds when the caller gives none.
constexpr int kDefaultTimeoutSeconds = 60;
// What one receive takes at most.
constexpr std::size_t kReceiveChunkBytes = 4096;

// An error record, with the code Exec returns, when level 5 is written. Texts name files, lines
// and causes, never what a message carries.
void logError(unsigned long code, const std::string& text, const char* function, int line)
{
    if (!LogProcess::isBackDate(kErrorLevel)) {
        return;
    }
    const LocationInfo location(__FILE__, function, line);
    LogProcess::Error(static_cast<unsigned int>(code), text.c_str(), location);
}
#define CHANNEL_LOG_ERROR(code, text) logError((code), (text), CHANNEL_FUNCTION_SIGNATURE, __LINE__)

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

unsigned long resultOfIo(IoStatus status)
{
    switch (status) {
    case IoStatus::ok:
        return 0;
    case IoStatus::timedOut:
        return CAsnPhyCmd::kTimedOut;
    case IoStatus::cannotConnect:
        return CAsnPhyCmd::kCannotConnect;
    case IoStatus::closed:
        break;
    }
    return CAsnPhyCmd::kPeerClosed;
}

// The route of the target, or the result that ends the exchange (with its log record).
unsigned long lookUpRoute(const CProcID& target, Route& route)
{
    std::string path;
    if (!routesPath(path)) {
        return CAsnPhyCmd::kNoHandler;
    }
    const RouteLookup lookup = findRoute(path, target.processType, target.instance);
    switch (lookup.status) {
    case RoutesStatus::found:
        route = lookup.route;
        return 0;
    case RoutesStatus::noRoute:
        return CAsnPhyCmd::kNoRoute;
    case RoutesStatus::missing:
        CHANNEL_LOG_ERROR(CAsnPhyCmd::kRoutesMissing,
                          "routes file " + path + ": " + lookup.reason);
        return CAsnPhyCmd::kRoutesMissing;
    case RoutesStatus::unreadable:
        CHANNEL_LOG_ERROR(CAsnPhyCmd::kRoutesUnreadable,
                          "routes file " + path + ": " + lookup.reason);
        return CAsnPhyCmd::kRoutesUnreadable;
    case RoutesStatus::malformed:
        CHANNEL_LOG_ERROR(CAsnPhyCmd::kRoutesMalformed,
                          "routes file " + path + " line " + std::to_string(lookup.badLine) +
                              ": " + lookup.reason);
        return CAsnPhyCmd::kRoutesMalformed;
    }
    return CAsnPhyCmd::kRoutesMalformed;
}

// Reads the answer before the deadline and judges it.
unsigned long receiveAnswer(Connection& connection, std::uint32_t command, const CProcID& target,
                            AsnType& response, Deadline deadline)
{
    AnswerReader reader(command, target.processType, target.instance);
    char chunk[kReceiveChunkBytes];
    unsigned long result = 0;
    for (;;) {
        std::size_t received = 0;
        const IoStatus status = connection.receiveSome(chunk, sizeof chunk, received, deadline);
        if (status != IoStatus::ok) {
            result = resultOfIo(status);
            break;
        }
        if (!reader.feed(chunk, received)) {
            result = reader.result(response);
            break;
        }
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    return result;
}

// One request/answer exchange with the target over its route.
unsigned long exchange(unsigned long command, const AsnType& request, AsnType& response,
                       const CProcID& target, int timeoutSeconds)
{
    const auto start = std::chrono::steady_clock::now();
    Route route;
    const unsigned long routed = lookUpRoute(target, route);
    if (routed != 0) {
        return routed;
    }
    int seconds = timeoutSeconds > 0 ? timeoutSeconds : kDefaultTimeoutSeconds;
    if (route.timeoutSeconds > 0) {
        seconds = std::min(seconds, route.timeoutSeconds);
    }
    const Deadline deadline = start + std::chrono::seconds(seconds);

    Frame frame;
    frame.kind = FrameKind::request;
    frame.processType = target.processType;
    frame.instance = target.instance;
    if (command > 0xFFFFFFFFUL || !encodeMessage(request, frame.body)) {
        return CAsnPhyCmd::kRequestNotEncodable;
    }
    frame.command = static_cast<std::uint32_t>(command);
    const std::string bytes = encodeFrame(frame);

    IoStatus status = IoStatus::ok;
    const std::unique_ptr<Connection> connection = connectRoute(route, deadline, status);
    if (!connection) {
        return resultOfIo(status);
    }
    status = connection->sendAll(bytes.data(), bytes.size(), deadline);
    if (status != IoStatus::ok) {
        return resultOfIo(status);
    }
    return receiveAnswer(*connection, frame.command, target, response, deadline);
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
        if (found != handlers().end()) {
            handler = found->second;
        }
    }
    if (!handler) {
        return exchange(command, request, response, target, timeoutSeconds);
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
