// The key server's request handling: arbitrary bytes from a peer in, what the connection answers
// out. The first input byte says whether the peer is allowed (bit 0) and how the rest arrives in
// pieces (the other bits); the rest is the stream. Properties: the pieces never change the
// outcome; a key goes only to an allowed peer that sent a whole, well-formed request for it to
// this server; every accepted frame re-encodes to exactly the bytes taken; every other answer is
// one answer frame with an error status, no body, and no key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_key.h"
#include "key_file.h"
#include "key_server_target.h"
#include "request_reader.h"
// The message library's header last: it brings macros of its own.
#include "security_messages.h"

// Debian's Snacc releases octet strings it allocated with new[] with delete (a fault of the
// message library); the key's answer is made with them once.
extern "C" const char* __asan_default_options()
{
    return "alloc_dealloc_mismatch=0";
}

namespace {

using rsaapi_wire::AnswerStatus;
using rsaapi_wire::Frame;
using rsaapi_wire::FrameKind;
using rsakeyd::RequestOutcome;

const std::shared_ptr<const rsakeyd::KeyAnswer>& keyAnswer()
{
    static const std::shared_ptr<const rsakeyd::KeyAnswer> answer = [] {
        rsakeyd::ServedKey key;
        const RsaKey& texts = fuzzKey();
        key.modulus = rsakeyd::SecretBytes(texts.modulus.data(), texts.modulus.size());
        key.publicExponent =
            rsakeyd::SecretBytes(texts.publicExponent.data(), texts.publicExponent.size());
        key.privateExponent =
            rsakeyd::SecretBytes(texts.privateExponent.data(), texts.privateExponent.size());
        key.bits = 512;
        return rsakeyd::KeyAnswer::make(key);
    }();
    return answer;
}

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// Feeds the stream in pieces whose sizes come from `pattern` (0: all at once).
void feedAll(rsakeyd::RequestReader& reader, const char* bytes, std::size_t size, unsigned pattern)
{
    std::size_t at = 0;
    unsigned state = pattern;
    while (at < size && reader.outcome() == RequestOutcome::pending) {
        std::size_t piece = size - at;
        if (pattern != 0) {
            state = state * 1103515245u + 12345u;
            piece = std::min<std::size_t>(piece, 1 + (state >> 16) % 64);
        }
        const std::size_t taken = reader.feed(bytes + at, piece);
        require(taken <= piece);
        // While the request is not whole, every byte given is taken.
        require(reader.outcome() != RequestOutcome::pending || taken == piece);
        at += taken;
        if (taken < piece) {
            break;
        }
    }
    require(reader.consumed() <= size);
    // Once decided, nothing more is taken.
    require(reader.outcome() == RequestOutcome::pending || reader.feed(bytes, size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const bool allowed = (data[0] & 1) != 0;
    const unsigned pattern = data[0] >> 1;
    const char* stream = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;

    rsakeyd::RequestReader whole(allowed, keyAnswer());
    feedAll(whole, stream, length, 0);
    rsakeyd::RequestReader pieces(allowed, keyAnswer());
    feedAll(pieces, stream, length, pattern);
    require(whole.outcome() == pieces.outcome());
    require(whole.answer() == pieces.answer());
    require(whole.consumed() == pieces.consumed());

    const RequestOutcome outcome = whole.outcome();
    const std::string_view answer = whole.answer();
    if (outcome == RequestOutcome::pending) {
        require(whole.consumed() == length && answer.empty());
        return 0;
    }
    if (outcome == RequestOutcome::dropped) {
        require(answer.empty());
        return 0;
    }

    // A whole frame was read: it is exactly the bytes taken.
    const Frame* request = whole.frame();
    require(request != nullptr);
    require(rsaapi_wire::encodeFrame(*request) == std::string(stream, whole.consumed()));

    if (outcome == RequestOutcome::key) {
        asn_security::AsnGetRsaKeyReq message;
        require(allowed && request->kind == FrameKind::request && request->status == 0 &&
                request->command == rsaapi_wire::kCommandGetRsaKey &&
                request->processType == rsakeyd::kKeyServerProcessType &&
                request->instance == rsakeyd::kKeyServerInstance &&
                rsaapi_wire::decodeMessage(request->body, message));
        require(answer == keyAnswer()->frame());
        return 0;
    }

    // Any other answer: one answer frame for what was asked, an error status, and nothing else.
    require(allowed || outcome == RequestOutcome::notAllowed);
    require(answer.find(fuzzKey().privateExponent) == std::string_view::npos);
    rsaapi_wire::FrameReader reader;
    std::size_t taken = 0;
    require(reader.feed(answer.data(), answer.size(), taken) ==
                rsaapi_wire::FrameReader::State::complete &&
            taken == answer.size());
    const Frame& reply = reader.frame();
    require(reply.kind == FrameKind::answer && reply.body.empty());
    require(reply.command == request->command && reply.processType == request->processType &&
            reply.instance == request->instance);
    const AnswerStatus expected = outcome == RequestOutcome::notAllowed  ? AnswerStatus::notAllowed
                                  : outcome == RequestOutcome::notServed ? AnswerStatus::notServed
                                  : outcome == RequestOutcome::noKey     ? AnswerStatus::noKey
                                                                         : AnswerStatus::badRequest;
    require(outcome != RequestOutcome::noKey);  // this server always has its key
    require(reply.status == static_cast<std::uint32_t>(expected));
    return 0;
}
