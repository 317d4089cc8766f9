#include "answer_reader.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <memory>

#include "asn_phy_cmd.h"
#include "exec_result.h"
#include "key_server_target.h"
// The message library's header last: Snacc's headers bring macros of their own.
#include "security_messages.h"

namespace platform_command {
namespace {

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
bool isComplete(std::uint32_t command, const AsnType& response)
{
    if (command != rsaapi_wire::kCommandGetRsaKey) {
        return true;
    }
    const auto* key = dynamic_cast<const asn_security::AsnGetRsaKeyRsp*>(&response);
    if (key == nullptr) {
        return true;  // the caller asked for another message, and it decoded
    }
    return isHexText(key->publicKey.modulus) && isHexText(key->publicKey.exponent) &&
           isHexText(key->privateKey.modulus) && isHexText(key->privateKey.exponent) &&
           key->publicKey.modulus == key->privateKey.modulus;
}

// Wipes the key texts a decoded key answer holds; other messages carry no secret.
void wipeDecoded(AsnType& message)
{
    auto* key = dynamic_cast<asn_security::AsnGetRsaKeyRsp*>(&message);
    if (key == nullptr) {
        return;
    }
    for (AsnOcts* octets : {&key->privateKey.exponent, &key->privateKey.modulus,
                            &key->publicKey.exponent, &key->publicKey.modulus}) {
        char* bytes = *octets;
        if (bytes != nullptr) {
            OPENSSL_cleanse(bytes, octets->Len());
        }
    }
}

}  // namespace

AnswerReader::AnswerReader(std::uint32_t command, std::uint16_t processType, std::uint16_t instance)
    : m_command(command), m_processType(processType), m_instance(instance)
{
}

bool AnswerReader::feed(const char* bytes, std::size_t size)
{
    if (m_reader.state() != rsaapi_wire::FrameReader::State::incomplete) {
        return false;
    }
    // The reader takes nothing past the frame's end: what follows is left unread.
    std::size_t used = 0;
    return m_reader.feed(bytes, size, used) == rsaapi_wire::FrameReader::State::incomplete;
}

unsigned long AnswerReader::result(AsnType& response) const
{
    if (m_reader.state() != rsaapi_wire::FrameReader::State::complete) {
        return CAsnPhyCmd::kProtocolError;
    }
    const rsaapi_wire::Frame& answer = m_reader.frame();
    if (answer.kind != rsaapi_wire::FrameKind::answer || answer.command != m_command ||
        answer.processType != m_processType || answer.instance != m_instance) {
        return CAsnPhyCmd::kProtocolError;
    }
    const unsigned long refused = rsaapi_wire::resultOfStatus(answer.status);
    if (refused != 0) {
        return refused;
    }
    if (!rsaapi_wire::decodeMessage(answer.body, response) || !isComplete(m_command, response)) {
        return CAsnPhyCmd::kProtocolError;
    }
    return 0;
}

unsigned long AnswerReader::trial(const AsnType& response) const
{
    const std::unique_ptr<AsnType> fresh(response.Clone());
    if (!fresh) {
        return CAsnPhyCmd::kProtocolError;
    }
    const unsigned long judged = result(*fresh);
    wipeDecoded(*fresh);
    return judged;
}

}  // namespace platform_command
