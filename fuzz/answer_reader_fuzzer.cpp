// The channel's answer reader: any bytes from a peer are refused cleanly or accepted, and what it
// accepts begins with exactly the frame the writer makes of the decoded answer, byte for byte
// (what follows the frame is never looked at). Whether the bytes come at once or in small pieces
// does not change the outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "answer_reader.h"
#include "asn_phy_cmd.h"
#include "frame.h"
// The message library's header last: Snacc's headers bring macros of their own.
#include "key_server_target.h"
#include "security_messages.h"

// Snacc's AsnOcts releases with delete what it allocates with new[] (a fault of libasn1c++).
extern "C" const char* __asan_default_options()
{
    return "alloc_dealloc_mismatch=0";
}

namespace {

using platform_command::AnswerReader;
using rsaapi_wire::kCommandGetRsaKey;

constexpr std::uint16_t kKeyServerType = 3000;

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// Feeds all the bytes in pieces of `piece`, as they could come from the stream, and judges
// them: kPeerClosed stands for a stream that ended before the answer was whole.
unsigned long readAnswer(const char* bytes, std::size_t size, std::size_t piece,
                         asn_security::AsnGetRsaKeyRsp& response, std::size_t& frameBytes)
{
    AnswerReader reader(kCommandGetRsaKey, kKeyServerType, 0);
    bool more = true;
    for (std::size_t at = 0; at < size; at += piece) {
        more = reader.feed(bytes + at, size - at < piece ? size - at : piece);
    }
    frameBytes = 0;
    const rsaapi_wire::FrameReader& frames = reader.frames();
    if (frames.state() == rsaapi_wire::FrameReader::State::complete) {
        // A frame read is the writer's frame of its fields, byte for byte.
        const std::string encoded = rsaapi_wire::encodeFrame(frames.frame());
        check(encoded.size() == frames.bytesRead());
        check(encoded.compare(0, encoded.size(), bytes, encoded.size()) == 0);
        frameBytes = encoded.size();
    }
    return more ? CAsnPhyCmd::kPeerClosed : reader.result(response);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);

    asn_security::AsnGetRsaKeyRsp response;
    std::size_t frameBytes = 0;
    const unsigned long result =
        readAnswer(bytes, size, size == 0 ? 1 : size, response, frameBytes);

    // In pieces of 1 to 16 bytes, chosen by the input, the outcome is the same.
    asn_security::AsnGetRsaKeyRsp again;
    std::size_t againBytes = 0;
    const std::size_t piece = size == 0 ? 1 : 1 + data[size / 2] % 16;
    check(readAnswer(bytes, size, piece, again, againBytes) == result);
    check(againBytes == frameBytes);

    if (result == 0) {
        // Accepted: the input begins with the answer frame of the decoded response.
        rsaapi_wire::Frame answer;
        answer.kind = rsaapi_wire::FrameKind::answer;
        answer.command = kCommandGetRsaKey;
        answer.processType = kKeyServerType;
        answer.instance = 0;
        check(rsaapi_wire::encodeMessage(response, answer.body));
        const std::string encoded = rsaapi_wire::encodeFrame(answer);
        check(encoded.size() == frameBytes &&
              encoded.compare(0, frameBytes, bytes, frameBytes) == 0);
    }
    return 0;
}
