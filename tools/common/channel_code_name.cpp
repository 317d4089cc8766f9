/*
 * Turns a channel result code into the spelling of its constant by searching a fixed table from
 * the top, and keeps no state between calls.
 */
#include "channel_code_name.h"

#include <utility>

#include "asn_phy_cmd.h"

// The returned text is a string literal, so it stays valid for the whole run and the caller must
// not free it.
const char* channelCodeName(unsigned long code)
{
    // A code added to CAsnPhyCmd needs its own row here; the compiler does not notice a missing
    // one, and the lookup then yields nullptr.
    static const std::pair<unsigned long, const char*> kNames[] = {
        {CAsnPhyCmd::kNoHandler, "kNoHandler"},
        {CAsnPhyCmd::kNoRoute, "kNoRoute"},
        {CAsnPhyCmd::kRoutesMissing, "kRoutesMissing"},
        {CAsnPhyCmd::kRoutesUnreadable, "kRoutesUnreadable"},
        {CAsnPhyCmd::kRoutesMalformed, "kRoutesMalformed"},
        {CAsnPhyCmd::kCannotConnect, "kCannotConnect"},
        {CAsnPhyCmd::kTimedOut, "kTimedOut"},
        {CAsnPhyCmd::kPeerClosed, "kPeerClosed"},
        {CAsnPhyCmd::kProtocolError, "kProtocolError"},
        {CAsnPhyCmd::kNotAllowed, "kNotAllowed"},
        {CAsnPhyCmd::kNoKey, "kNoKey"},
        {CAsnPhyCmd::kNotServed, "kNotServed"},
        {CAsnPhyCmd::kBadRequest, "kBadRequest"},
        {CAsnPhyCmd::kRequestNotEncodable, "kRequestNotEncodable"},
        {CAsnPhyCmd::kTlsHandshakeFailed, "kTlsHandshakeFailed"},
        {CAsnPhyCmd::kCertificateRefusedByServer, "kCertificateRefusedByServer"},
        {CAsnPhyCmd::kServerCertificateRefused, "kServerCertificateRefused"},
        {CAsnPhyCmd::kTlsFilesUnusable, "kTlsFilesUnusable"},
        {CAsnPhyCmd::kTlsUnavailable, "kTlsUnavailable"},
    };
    for (const auto& name : kNames) {
        if (name.first == code) {
            return name.second;
        }
    }
    // Reached for a code without a row, so callers must test for null before printing the result.
    return nullptr;
}
