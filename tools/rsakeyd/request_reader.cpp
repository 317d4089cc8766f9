/*
 * Turns the bytes of one request into one decision and the bytes to write back. Each feed() passes
 * its input to the frame reader; a complete frame goes to decide(), which either selects the
 * shared key answer or has answerWith() encode a bare status, while an invalid one ends the
 * exchange with nothing to send. The outcome leaves pending once and then stays, and answer() and
 * describe() read what was settled. KeyAnswer::make() does the costly encoding beforehand and
 * wipes its intermediate copies on every way out.
 */
#include "request_reader.h"

#include <openssl/crypto.h>

#include <string>
#include <utility>

#include "exec_result.h"
#include "record_writer.h"
// The message library's header last: it brings macros of its own.
#include "security_messages.h"

namespace rsakeyd {
namespace {

using rsaapi_wire::AnswerStatus;
using rsaapi_wire::Frame;
using rsaapi_wire::FrameKind;
using rsaapi_wire::FrameReader;

void setText(AsnOcts& octets, const SecretBytes& text)
{
    octets.Set(text.data(), text.size());
}

// Wipes the answer's key texts before the message releases them.
class AnswerWipe {
public:
    explicit AnswerWipe(asn_security::AsnGetRsaKeyRsp& answer) : m_answer(answer) {}
    ~AnswerWipe()
    {
        // A text that was never set may have no bytes, so null is skipped; this lets the wipe run
        // on a message that is only partly filled.
        for (AsnOcts* octets : {&m_answer.privateKey.exponent, &m_answer.privateKey.modulus,
                                &m_answer.publicKey.modulus, &m_answer.publicKey.exponent}) {
            char* bytes = *octets;
            if (bytes != nullptr) {
                OPENSSL_cleanse(bytes, octets->Len());
            }
        }
    }
    AnswerWipe(const AnswerWipe&) = delete;
    AnswerWipe& operator=(const AnswerWipe&) = delete;

private:
    asn_security::AsnGetRsaKeyRsp& m_answer;
};

// Wipes a string's bytes when it goes.
class StringWipe {
public:
    explicit StringWipe(std::string& text) : m_text(text) {}
    ~StringWipe() { rsaapi_wire::wipe(m_text); }
    StringWipe(const StringWipe&) = delete;
    StringWipe& operator=(const StringWipe&) = delete;

private:
    std::string& m_text;
};

}  // namespace

std::shared_ptr<const KeyAnswer> KeyAnswer::make(const ServedKey& key)
{
    asn_security::AsnGetRsaKeyRsp message;
    // Declared after the message, so it is destroyed first and wipes the texts while they still
    // exist.
    const AnswerWipe wipeMessage(message);
    setText(message.publicKey.modulus, key.modulus);
    setText(message.publicKey.exponent, key.publicExponent);
    setText(message.privateKey.modulus, key.modulus);
    setText(message.privateKey.exponent, key.privateExponent);

    Frame frame;
    frame.kind = FrameKind::answer;
    frame.command = rsaapi_wire::kCommandGetRsaKey;
    frame.processType = kKeyServerProcessType;
    frame.instance = kKeyServerInstance;
    frame.status = static_cast<std::uint32_t>(AnswerStatus::ok);
    // In place before encoding starts, so a body left half written by a failed encode is wiped
    // too.
    const StringWipe wipeBody(frame.body);
    if (!rsaapi_wire::encodeMessage(message, frame.body)) {
        return nullptr;
    }
    std::string bytes;
    // Stands outside the try block so that the string outlives it and is wiped on both the normal
    // and the failing return.
    const StringWipe wipeBytes(bytes);
    try {
        bytes = rsaapi_wire::encodeFrame(frame);
    } catch (const std::length_error&) {
        return nullptr;  // a key too large for one frame
    }
    // The locked copy is made before the wipers above run, as they act only when the function's
    // locals are destroyed.
    return std::make_shared<const KeyAnswer>(SecretBytes(bytes.data(), bytes.size()), key.bits,
                                             key.fingerprint);
}

RequestReader::RequestReader(bool peerAllowed, std::shared_ptr<const KeyAnswer> key)
    : m_peerAllowed(peerAllowed), m_key(std::move(key))
{
}

// If a frame ends 40 bytes into a 50-byte input, this returns 40 and the next call returns 0, so
// the caller must not take 0 as a wish for more bytes; outcome() tells.
std::size_t RequestReader::feed(const char* bytes, std::size_t size)
{
    if (m_outcome != RequestOutcome::pending) {
        return 0;
    }
    std::size_t consumed = 0;
    const FrameReader::State state = m_reader.feed(bytes, size, consumed);
    m_consumed += consumed;
    if (state == FrameReader::State::complete) {
        decide(m_reader.frame());
    } else if (state == FrameReader::State::invalid) {
        m_outcome = RequestOutcome::dropped;
        // No status is encoded here, so answer() stays empty.
        m_description = std::string("dropped: not a request frame (") + m_reader.error() + ")";
    }
    return consumed;
}

void RequestReader::decide(const Frame& frame)
{
    // Who asks is settled first: a peer that may not have the key learns nothing more.
    if (!m_peerAllowed) {
        answerWith(RequestOutcome::notAllowed, AnswerStatus::notAllowed, frame,
                   "refused: peer not allowed");
        return;
    }
    // A request must carry status 0; one with status 5, say, is refused here even though its kind
    // is right.
    if (frame.kind != FrameKind::request || frame.status != 0) {
        answerWith(RequestOutcome::badRequest, AnswerStatus::badRequest, frame,
                   "refused: bad request (not a request frame)");
        return;
    }
    if (frame.processType != kKeyServerProcessType || frame.instance != kKeyServerInstance) {
        answerWith(RequestOutcome::notServed, AnswerStatus::notServed, frame,
                   "refused: target not served");
        return;
    }
    if (frame.command != rsaapi_wire::kCommandGetRsaKey) {
        answerWith(RequestOutcome::notServed, AnswerStatus::notServed, frame,
                   "refused: command not served");
        return;
    }
    asn_security::AsnGetRsaKeyReq request;
    if (!rsaapi_wire::decodeMessage(frame.body, request)) {
        answerWith(RequestOutcome::badRequest, AnswerStatus::badRequest, frame,
                   "refused: bad request (the body does not decode)");
        return;
    }
    // Tested last, so a malformed or misdirected request gets its own status even when there is no
    // key.
    if (!m_key) {
        answerWith(RequestOutcome::noKey, AnswerStatus::noKey, frame, "refused: no key");
        return;
    }
    // Nothing is encoded or copied here: answer() hands out the shared frame.
    m_outcome = RequestOutcome::key;
    m_description = "key sent";
}

void RequestReader::answerWith(RequestOutcome outcome, AnswerStatus status, const Frame& request,
                               const char* description)
{
    Frame answer;
    answer.kind = FrameKind::answer;
    // The request's own command and target are echoed, even those not served; the body stays
    // empty.
    answer.command = request.command;
    answer.processType = request.processType;
    answer.instance = request.instance;
    answer.status = static_cast<std::uint32_t>(status);
    m_statusAnswer = rsaapi_wire::encodeFrame(answer);
    m_outcome = outcome;
    // The code the caller's channel call returns for this answer, as the caller sees it.
    m_description = std::string(description) + "; the caller gets " +
                    channelCodeText(rsaapi_wire::resultOfStatus(answer.status));
}

std::string_view RequestReader::answer() const
{
    // Either view points into storage this reader holds, so it must not be used after the reader
    // is gone. m_key keeps the old key's frame alive across a reload.
    if (m_outcome == RequestOutcome::key) {
        return m_key->frame();
    }
    return m_statusAnswer;
}

const char* RequestReader::describe() const
{
    return m_outcome == RequestOutcome::pending ? "pending" : m_description.c_str();
}

const rsaapi_wire::Frame* RequestReader::frame() const
{
    // Null for a dropped exchange as well as an unfinished one.
    return m_reader.state() == FrameReader::State::complete ? &m_reader.frame() : nullptr;
}

}  // namespace rsakeyd
