#include "asn_phy_cmd.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "frame.h"
#include "log_process.h"
#include "routes.h"
#include "transport.h"
// The message library's header last: Snacc's headers bring macros of their own.
#include "security_messages.h"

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

bool isHexText(const AsnOcts& octets)
{
    const char* bytes = octets;
    if (bytes == nullptr || octets.Len() == 0) {
        return false;
    }
    return std::all_of(bytes, bytes + octets.Len(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// What the caller relies on beyond a decoded body: a key answer carries the whole key, as text.
bool answerIsComplete(unsigned long command, const AsnType& response)
{
    if (command != kCommandGetRsaKey) {
        return true;
    }
    const auto* key = dynamic_cast<const asn_security::AsnGetRsaKeyRsp*>(&response);
    if (key == nullptr) {
        return true;  // the caller asked for another message; it decoded
    }
    return isHexText(key->publicKey.modulus) && isHexText(key->publicKey.exponent) &&
           isHexText(key->privateKey.modulus) && isHexText(key->privateKey.exponent) &&
           key->publicKey.modulus == key->privateKey.modulus;
}

unsigned long resultOfStatus(std::uint32_t status)
{
    switch (static_cast<AnswerStatus>(status)) {
    case AnswerStatus::ok:
        return 0;
    case AnswerStatus::notAllowed:
        return CAsnPhyCmd::kNotAllowed;
    case AnswerStatus::notServed:
        return CAsnPhyCmd::kNotServed;
    case AnswerStatus::noKey:
        return CAsnPhyCmd::kNoKey;
    case AnswerStatus::badRequest:
        return CAsnPhyCmd::kBadRequest;
    }
    return CAsnPhyCmd::kProtocolError;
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

// Reads one answer frame before the deadline; nothing may follow it.
unsigned long receiveAnswer(Connection& connection, FrameReader& reader, Deadline deadline)
{
    char chunk[kReceiveChunkBytes];
    unsigned long result = 0;
    while (result == 0 && reader.state() == FrameReader::State::incomplete) {
        std::size_t received = 0;
        const IoStatus status = connection.receiveSome(chunk, sizeof chunk, received, deadline);
        if (status != IoStatus::ok) {
            result = resultOfIo(status);
            break;
        }
        std::size_t used = 0;
        const FrameReader::State state = reader.feed(chunk, received, used);
        if (state == FrameReader::State::invalid ||
            (state == FrameReader::State::complete && used != received)) {
            result = CAsnPhyCmd::kProtocolError;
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
    FrameReader reader;
    const unsigned long received = receiveAnswer(*connection, reader, deadline);
    if (received != 0) {
        return received;
    }

    const Frame& answer = reader.frame();
    if (answer.kind != FrameKind::answer || answer.command != frame.command ||
        answer.processType != target.processType || answer.instance != target.instance) {
        return CAsnPhyCmd::kProtocolError;
    }
    const unsigned long refused = resultOfStatus(answer.status);
    if (refused != 0) {
        return refused;
    }
    if (!decodeMessage(answer.body, response) || !answerIsComplete(command, response)) {
        return CAsnPhyCmd::kProtocolError;
    }
    return 0;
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
