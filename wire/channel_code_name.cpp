#include "channel_code_name.h"

#include <utility>

#include "exec_result.h"

const char* channelCodeName(unsigned long code)
{
    static const std::pair<unsigned long, const char*> kNames[] = {
        {platform_command::exec_result::kNoHandler, "kNoHandler"},
        {platform_command::exec_result::kNoRoute, "kNoRoute"},
        {platform_command::exec_result::kRoutesMissing, "kRoutesMissing"},
        {platform_command::exec_result::kRoutesUnreadable, "kRoutesUnreadable"},
        {platform_command::exec_result::kRoutesMalformed, "kRoutesMalformed"},
        {platform_command::exec_result::kCannotConnect, "kCannotConnect"},
        {platform_command::exec_result::kTimedOut, "kTimedOut"},
        {platform_command::exec_result::kPeerClosed, "kPeerClosed"},
        {platform_command::exec_result::kProtocolError, "kProtocolError"},
        {platform_command::exec_result::kNotAllowed, "kNotAllowed"},
        {platform_command::exec_result::kNoKey, "kNoKey"},
        {platform_command::exec_result::kNotServed, "kNotServed"},
        {platform_command::exec_result::kBadRequest, "kBadRequest"},
        {platform_command::exec_result::kRequestNotEncodable, "kRequestNotEncodable"},
        {platform_command::exec_result::kTlsHandshakeFailed, "kTlsHandshakeFailed"},
        {platform_command::exec_result::kCertificateRefusedByServer, "kCertificateRefusedByServer"},
        {platform_command::exec_result::kServerCertificateRefused, "kServerCertificateRefused"},
        {platform_command::exec_result::kTlsFilesUnusable, "kTlsFilesUnusable"},
        {platform_command::exec_result::kTlsUnavailable, "kTlsUnavailable"},
    };
    for (const auto& name : kNames) {
        if (name.first == code) {
            return name.second;
        }
    }
    return nullptr;
}
