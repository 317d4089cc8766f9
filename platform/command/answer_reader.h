// The channel's reader of the one answer to a request: takes the stream's bytes as they come,
// then judges the answer frame for the request's command and target and decodes its body. The
// answer ends where its frame ends: bytes after it, in the same piece or later, are never looked
// at, so the result does not depend on how they arrive. Used by one thread at a time.
#ifndef PLATFORM_COMMAND_ANSWER_READER_H
#define PLATFORM_COMMAND_ANSWER_READER_H

#include <cstddef>
#include <cstdint>

#include "command_api.h"
#include "frame.h"

class AsnType;

namespace platform_command {

class PLATFORM_COMMAND_API AnswerReader {
public:
    AnswerReader(std::uint32_t command, std::uint16_t processType, std::uint16_t instance);
    AnswerReader(const AnswerReader&) = delete;
    AnswerReader& operator=(const AnswerReader&) = delete;

    // Takes the next bytes of the stream. True while more are needed; false once the answer
    // frame is complete or is no frame (the caller then stops reading).
    bool feed(const char* bytes, std::size_t size);

    // Once feed has returned false: 0 with `response` decoded from the answer (for the key
    // command: with the modulus and both exponents as hexadecimal text), the code of the
    // server's refusal, or CAsnPhyCmd::kProtocolError. `response` must be freshly made.
    unsigned long result(AsnType& response) const;

    // Once feed has returned false: what result would give for a fresh message of `response`'s
    // type, decoded into one of the reader's own, wiped and released before it returns, so that
    // a caller who may still ask elsewhere leaves `response` untouched by an answer that fails.
    unsigned long trial(const AsnType& response) const;

    // The frame as read so far.
    const rsaapi_wire::FrameReader& frames() const { return m_reader; }

private:
    rsaapi_wire::FrameReader m_reader;
    std::uint32_t m_command;
    std::uint16_t m_processType;
    std::uint16_t m_instance;
};

}  // namespace platform_command

#endif  // PLATFORM_COMMAND_ANSWER_READER_H
