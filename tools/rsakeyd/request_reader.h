// The server's side of one exchange, without the socket: takes the request's bytes as they come
// and decides the answer. A key goes only to an allowed peer that sent a whole, well-formed
// FRAME_CMD_GET_RSAKEY request to this server; everything else gets a status and no key, or,
// when the bytes are not a frame of ours at all, nothing. Not thread-safe.
#ifndef RSAKEYD_REQUEST_READER_H
#define RSAKEYD_REQUEST_READER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "frame.h"
#include "key_file.h"
#include "key_server_target.h"
#include "secret_bytes.h"

namespace rsakeyd {

// The process this server is.
using rsaapi_wire::kKeyServerInstance;
using rsaapi_wire::kKeyServerProcessType;

// The answer frame that carries the key: encoded once per key and shared by the connections that
// send it, so the key's bytes live in one place; wiped when the last holder lets it go.
// Immutable; safe to share between threads.
class KeyAnswer {
public:
    // The answer for `key`, or null when it cannot be encoded.
    static std::shared_ptr<const KeyAnswer> make(const ServedKey& key);

    std::string_view frame() const { return m_frame.view(); }
    int bits() const { return m_bits; }
    // Whether the frame's pages are locked into memory, and how many bytes they take.
    bool locked() const { return m_frame.locked(); }
    std::size_t lockedBytes() const { return m_frame.capacity(); }
    // The key's fingerprint, for records (empty when unknown).
    const std::string& fingerprint() const { return m_fingerprint; }

    KeyAnswer(SecretBytes frame, int bits, std::string fingerprint = std::string())
        : m_frame(std::move(frame)), m_bits(bits), m_fingerprint(std::move(fingerprint))
    {
    }

private:
    SecretBytes m_frame;
    int m_bits;
    std::string m_fingerprint;
};

enum class RequestOutcome {
    pending,     // the request is not whole yet
    key,         // answered with the key
    notAllowed,  // the peer may not have the key
    notServed,   // a command or a target this server does not serve
    noKey,       // the server has no key to give
    badRequest,  // a frame of ours that is not a request this server accepts
    dropped,     // not a frame of ours: closed without an answer
};

class RequestReader {
public:
    // `peerAllowed` is the access decision for the connection's peer, made from the kernel's
    // credentials before any byte is read. A null `key` answers noKey.
    RequestReader(bool peerAllowed, std::shared_ptr<const KeyAnswer> key);

    // Takes up to `size` bytes of the request; returns how many it used, never past the end of
    // the one frame. Once the outcome is no longer pending it takes nothing.
    std::size_t feed(const char* bytes, std::size_t size);

    RequestOutcome outcome() const { return m_outcome; }
    // What to write back: empty while pending and when dropped.
    std::string_view answer() const;
    // A text for the exchange's record, such as "key sent" or "refused: peer not allowed; the
    // caller gets kNotAllowed (0xFFFF000A)".
    const char* describe() const;
    // The command of the request, once its header is read.
    bool hasCommand() const { return m_reader.headerRead(); }
    std::uint32_t command() const { return m_reader.frame().command; }

    // The request frame, once a whole one was read; and all the bytes taken.
    const rsaapi_wire::Frame* frame() const;
    std::size_t consumed() const { return m_consumed; }

private:
    void decide(const rsaapi_wire::Frame& frame);
    // Answers `request` with `status` alone; the record says `description` and what the
    // caller's call returns.
    void answerWith(RequestOutcome outcome, rsaapi_wire::AnswerStatus status,
                    const rsaapi_wire::Frame& request, const char* description);

    bool m_peerAllowed;
    std::shared_ptr<const KeyAnswer> m_key;
    rsaapi_wire::FrameReader m_reader;
    RequestOutcome m_outcome = RequestOutcome::pending;
    std::string m_statusAnswer;
    std::string m_description;
    std::size_t m_consumed = 0;
};

}  // namespace rsakeyd

#endif  // RSAKEYD_REQUEST_READER_H
