/*
 * Finds a result code by linear search in a fixed table and returns the spelling of its constant,
 * or null when no row matches.
 */
#include "channel_code_name.h"

#include <utility>

#include "exec_result.h"

const char* channelCodeName(unsigned long code)
{
    // Kept by hand in step with exec_result.h: a constant added there without a row here yields
    // null. The names are string literals, so a returned pointer stays valid and must not be
    // freed.
    static const std::pair<unsigned long, const char*> kNames[] = {
        {rsaapi_wire::exec_result::kNoHandler, "kNoHandler"},
        {rsaapi_wire::exec_result::kNoRoute, "kNoRoute"},
        {rsaapi_wire::exec_result::kRoutesMissing, "kRoutesMissing"},
        {rsaapi_wire::exec_result::kRoutesUnreadable, "kRoutesUnreadable"},
        {rsaapi_wire::exec_result::kRoutesMalformed, "kRoutesMalformed"},
        {rsaapi_wire::exec_result::kCannotConnect, "kCannotConnect"},
        {rsaapi_wire::exec_result::kTimedOut, "kTimedOut"},
        {rsaapi_wire::exec_result::kPeerClosed, "kPeerClosed"},
        {rsaapi_wire::exec_result::kProtocolError, "kProtocolError"},
        {rsaapi_wire::exec_result::kNotAllowed, "kNotAllowed"},
        {rsaapi_wire::exec_result::kNoKey, "kNoKey"},
        {rsaapi_wire::exec_result::kNotServed, "kNotServed"},
        {rsaapi_wire::exec_result::kBadRequest, "kBadRequest"},
        {rsaapi_wire::exec_result::kRequestNotEncodable, "kRequestNotEncodable"},
        {rsaapi_wire::exec_result::kTlsHandshakeFailed, "kTlsHandshakeFailed"},
        {rsaapi_wire::exec_result::kCertificateRefusedByServer, "kCertificateRefusedByServer"},
        {rsaapi_wire::exec_result::kServerCertificateRefused, "kServerCertificateRefused"},
        {rsaapi_wire::exec_result::kTlsFilesUnusable, "kTlsFilesUnusable"},
        {rsaapi_wire::exec_result::kTlsUnavailable, "kTlsUnavailable"},
    };
    // The codes are distinct, so row order does not affect the result: 0xFFFF000A matches the
    // tenth row and gives "kNotAllowed".
    for (const auto& name : kNames) {
        if (name.first == code) {
            return name.second;
        }
    }
    // Success, 0, has no row and ends here too.
    return nullptr;
}
