// Beside Exec: the handlers registered in the process (one map under one mutex), the routes
// looked up anew for each call, each attempt bounded by the call's deadline and its route's
// timeout, and one error record for each failed attempt, naming the route's line and the cause.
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
#include <vector>

#include "answer_reader.h"
#include "frame.h"
#include "log_process.h"
#include "routes.h"
#include "transport.h"

#if defined(_MSC_VER)
#define CHANNEL_FUNCTION_SIGNATURE __FUNCSIG__
#else
#define CHANNEL_FUNCTION_SIGNATURE __PRETTY_FUNCTION__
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
    case IoStatus::handshakeFailed:
        return CAsnPhyCmd::kTlsHandshakeFailed;
    case IoStatus::ownCertificateRefused:
        return CAsnPhyCmd::kCertificateRefusedByServer;
    case IoStatus::serverCertificateRefused:
        return CAsnPhyCmd::kServerCertificateRefused;
    case IoStatus::unusableFiles:
        return CAsnPhyCmd::kTlsFilesUnusable;
    case IoStatus::tlsUnavailable:
        return CAsnPhyCmd::kTlsUnavailable;
    case IoStatus::closed:
        break;
    }
    return CAsnPhyCmd::kPeerClosed;
}

// The routes of the target in the file's order, or the result that ends the exchange (with its
// log record).
unsigned long lookUpRoutes(const CProcID& target, std::vector<rsaapi_wire::Route>& routes)
{
    std::string path;
    if (!rsaapi_wire::routesPath(path)) {
        return CAsnPhyCmd::kNoHandler;
    }
    rsaapi_wire::RouteLookup lookup =
        rsaapi_wire::findRoutes(path, target.processType, target.instance);
    switch (lookup.status) {
    case rsaapi_wire::RoutesStatus::found:
        routes = std::move(lookup.routes);
        return 0;
    case rsaapi_wire::RoutesStatus::noRoute:
        return CAsnPhyCmd::kNoRoute;
    case rsaapi_wire::RoutesStatus::missing:
        CHANNEL_LOG_ERROR(CAsnPhyCmd::kRoutesMissing, "routes file " + path + ": " + lookup.reason);
        return CAsnPhyCmd::kRoutesMissing;
    case rsaapi_wire::RoutesStatus::unreadable:
        CHANNEL_LOG_ERROR(CAsnPhyCmd::kRoutesUnreadable,
                          "routes file " + path + ": " + lookup.reason);
        return CAsnPhyCmd::kRoutesUnreadable;
    case rsaapi_wire::RoutesStatus::malformed:
        CHANNEL_LOG_ERROR(CAsnPhyCmd::kRoutesMalformed, "routes file " + path + " line " +
                                                            std::to_string(lookup.badLine) + ": " +
                                                            lookup.reason);
        return CAsnPhyCmd::kRoutesMalformed;
    }
    return CAsnPhyCmd::kRoutesMalformed;
}

// What a failed attempt's record says when the transport has nothing to add to the code.
const char* causeOf(unsigned long result)
{
    switch (result) {
    case CAsnPhyCmd::kCannotConnect:
        return "cannot connect";
    case CAsnPhyCmd::kTimedOut:
        return "no answer within the timeout";
    case CAsnPhyCmd::kPeerClosed:
        return "the connection ended before the whole answer";
    case CAsnPhyCmd::kProtocolError:
        return "the answer is not a valid answer to the request";
    case CAsnPhyCmd::kNotAllowed:
        return "the server refused this process";
    case CAsnPhyCmd::kNoKey:
        return "the server has no key";
    case CAsnPhyCmd::kNotServed:
        return "the server does not serve the command";
    case CAsnPhyCmd::kBadRequest:
        return "the server found the request invalid";
    case CAsnPhyCmd::kTlsHandshakeFailed:
        return "the TLS handshake failed";
    case CAsnPhyCmd::kCertificateRefusedByServer:
        return "the server refused this process's certificate";
    case CAsnPhyCmd::kServerCertificateRefused:
        return "the server's certificate was refused";
    case CAsnPhyCmd::kTlsFilesUnusable:
        return "the route's TLS files cannot be used";
    case CAsnPhyCmd::kTlsUnavailable:
        return "TLS cannot be set up in this process";
    default:
        break;
    }
    return "failed";
}

// The route's address as a record shows it.
std::string addressOf(const rsaapi_wire::Route& route)
{
    if (route.transport == rsaapi_wire::RouteTransport::tls) {
        return "TLS with " + rsaapi_wire::formatHostPort(route.address, route.hostKind, route.port);
    }
    return "unix:" + route.address;
}

// The record of an attempt that failed with `result`: it names the route's line and its peer,
// and says why, with the transport's own text (`failure`) when it has one. The TLS transport's
// texts name their peer themselves ("TLS with HOST:PORT: ...").
unsigned long failedAttempt(const rsaapi_wire::Route& route, unsigned long result,
                            const std::string& failure)
{
    std::string why;
    if (failure.empty()) {
        why = addressOf(route) + ": " + causeOf(result);
    } else if (route.transport == rsaapi_wire::RouteTransport::tls) {
        why = failure;
    } else {
        why = addressOf(route) + ": " + failure;
    }
    CHANNEL_LOG_ERROR(result, "route of " + std::to_string(route.processType) + "." +
                                  std::to_string(route.instance) + " (routes file line " +
                                  std::to_string(route.line) + "): " + why);
    return result;
}

// Reads the answer before the deadline and judges it. With `mayMoveOn` (a later route may still
// be asked) the answer fills `response` only once it is known to be good.
unsigned long receiveAnswer(Connection& connection, std::uint32_t command, const CProcID& target,
                            AsnType& response, bool mayMoveOn, Deadline deadline,
                            std::string& failure)
{
    AnswerReader reader(command, target.processType, target.instance);
    char chunk[kReceiveChunkBytes];
    unsigned long result = 0;
    for (;;) {
        std::size_t received = 0;
        const IoStatus status = connection.receiveSome(chunk, sizeof chunk, received, deadline);
        if (status != IoStatus::ok) {
            result = resultOfIo(status);
            failure = connection.failure();
            break;
        }
        if (!reader.feed(chunk, received)) {
            result = mayMoveOn ? reader.trial(response) : 0;
            if (result == 0) {
                result = reader.result(response);
            }
            break;
        }
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    return result;
}

// One attempt over one route, every wait bounded by `deadline`: 0 with `response` filled, or the
// code of the failure with its record.
unsigned long attempt(const rsaapi_wire::Route& route, const std::string& request,
                      std::uint32_t command, const CProcID& target, AsnType& response,
                      bool mayMoveOn, Deadline deadline)
{
    IoStatus status = IoStatus::ok;
    std::string failure;
    const std::unique_ptr<Connection> connection = connectRoute(route, deadline, status, failure);
    if (!connection) {
        return failedAttempt(route, resultOfIo(status), failure);
    }
    status = connection->sendAll(request.data(), request.size(), deadline);
    if (status != IoStatus::ok) {
        return failedAttempt(route, resultOfIo(status), connection->failure());
    }
    const unsigned long result =
        receiveAnswer(*connection, command, target, response, mayMoveOn, deadline, failure);
    return result == 0 ? 0 : failedAttempt(route, result, failure);
}

// A request/answer exchange with the target: its routes tried in the file's order within the
// one deadline of the call, each attempt also bounded by its route's timeout. The first answer
// with a key wins; a refusal of this process ends the exchange, since another server of the
// same deployment would refuse too; any other failure moves on to the next route. When none
// answers: the code of the last attempt.
unsigned long exchange(unsigned long command, const AsnType& request, AsnType& response,
                       const CProcID& target, int timeoutSeconds)
{
    const auto start = std::chrono::steady_clock::now();
    std::vector<rsaapi_wire::Route> routes;
    const unsigned long routed = lookUpRoutes(target, routes);
    if (routed != 0) {
        return routed;
    }
    const int seconds = timeoutSeconds > 0 ? timeoutSeconds : kDefaultTimeoutSeconds;
    const Deadline callDeadline = start + std::chrono::seconds(seconds);

    rsaapi_wire::Frame frame;
    frame.kind = rsaapi_wire::FrameKind::request;
    frame.processType = target.processType;
    frame.instance = target.instance;
    if (command > 0xFFFFFFFFUL || !rsaapi_wire::encodeMessage(request, frame.body)) {
        return CAsnPhyCmd::kRequestNotEncodable;
    }
    frame.command = static_cast<std::uint32_t>(command);
    const std::string bytes = rsaapi_wire::encodeFrame(frame);

    unsigned long result = CAsnPhyCmd::kTimedOut;
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const rsaapi_wire::Route& route = routes[i];
        Deadline deadline = callDeadline;
        if (route.timeoutSeconds > 0) {
            deadline = std::min(deadline, std::chrono::steady_clock::now() +
                                              std::chrono::seconds(route.timeoutSeconds));
        }
        const bool mayMoveOn = i + 1 < routes.size();
        result = attempt(route, bytes, frame.command, target, response, mayMoveOn, deadline);
        if (result == 0 || result == CAsnPhyCmd::kNotAllowed ||
            millisecondsLeft(callDeadline) == 0) {
            break;
        }
    }
    return result;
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
