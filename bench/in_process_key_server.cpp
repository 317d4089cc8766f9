/*
 * Answers key requests within the process by setting a handler for one command and one process
 * address, and sends such a request through the same channel.
 */
#include "in_process_key_server.h"

#include "asn_phy_cmd.h"
#include "security_messages.h"
#include "support/fake_key_server.h"

namespace rsaapi_bench {
namespace {

const CProcID kKeyServer(3000, 0);
constexpr unsigned long kGetRsaKey = 0x3FFBAF;  // FRAME_CMD_GET_RSAKEY

}  // namespace

void serveKey(const RsaKey& key)
{
    // The key is captured by copy, so the caller's object may go away while the handler is still
    // set.
    CAsnPhyCmd::setHandler(kKeyServer, kGetRsaKey, [key](const CAsnPhyCmd::Call& call) {
        auto& response = static_cast<asn_security::AsnGetRsaKeyRsp&>(call.response);
        rsaapi_test::fillKeyAnswer(response, key);
        return 0UL;
    });
}

void stopServingKey()
{
    CAsnPhyCmd::setHandler(kKeyServer, kGetRsaKey, CAsnPhyCmd::Handler());
}

unsigned long requestKey()
{
    const asn_security::AsnGetRsaKeyReq request;
    asn_security::AsnGetRsaKeyRsp response;
    return CAsnPhyCmd::Exec(kGetRsaKey, request, response, kKeyServer, 60, 0, 0);
}

}  // namespace rsaapi_bench
