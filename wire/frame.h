// One frame of the command channel's wire format, spoken the same way by processes and servers,
// and the BER codec of the message a frame carries. All integers big-endian. Header, 20 bytes:
//   magic "RK" (2) | version 1 (1) | kind (1: request, 2: answer) | command (4)
//   | target processType (2) | target instance (2) | status (4; 0 in requests) | body length (4)
// then the body: the message in DER. A whole frame is at most kMaxFrameBytes.
// Everything here is safe on any number of threads; one FrameReader is used by one at a time.
#ifndef RSAAPI_WIRE_FRAME_H
#define RSAAPI_WIRE_FRAME_H

#include <cstddef>
#include <cstdint>
#include <string>

class AsnType;

namespace rsaapi_wire {

constexpr std::size_t kFrameHeaderBytes = 20;
// Bounds what a peer can make us allocate; the key messages take well under 2 KiB.
constexpr std::size_t kMaxFrameBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = kMaxFrameBytes - kFrameHeaderBytes;
constexpr char kFrameMagic[2] = {'R', 'K'};
constexpr std::uint8_t kFrameVersion = 1;

enum class FrameKind : std::uint8_t { request = 1, answer = 2 };

// What a server puts in an answer's status; any other value is a protocol error.
enum class AnswerStatus : std::uint32_t {
    ok = 0,          // the body is the answer's message
    notAllowed = 1,  // the peer may not ask this
    notServed = 2,   // the server does not serve this command or target
    noKey = 3,       // the server has nothing to answer with
    badRequest = 4   // the request's frame or body was invalid
};

struct Frame {
    FrameKind kind = FrameKind::request;
    std::uint32_t command = 0;
    std::uint16_t processType = 0;
    std::uint16_t instance = 0;
    std::uint32_t status = 0;
    std::string body;
};

// The frame's bytes. Throws std::length_error when they would exceed kMaxFrameBytes and
// std::invalid_argument for a kind other than request or answer.
std::string encodeFrame(const Frame& frame);

// Reads one frame from a stream, in pieces of any size. Each header byte is checked as it
// arrives; the body is stored only after its announced length has passed the bound, so a peer
// never makes it allocate more than kMaxBodyBytes, and it never takes a byte past the frame's end.
// The body is wiped when the reader is reset or destroyed.
class FrameReader {
public:
    enum class State { incomplete, complete, invalid };

    FrameReader();
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Takes up to `size` bytes and sets `consumed` to how many it took: all of them while the
    // frame is incomplete, up to the frame's last byte when it completes, up to and including
    // the offending byte when it turns invalid, none once it is complete or invalid.
    State feed(const char* bytes, std::size_t size, std::size_t& consumed);

    State state() const { return m_state; }
    // True once the 20 header bytes have arrived and passed: then frame() holds every field but
    // the body, also while the body is still incomplete.
    bool headerRead() const { return m_headerRead; }
    // The frame: header fields once headerRead(), the body too once complete.
    const Frame& frame() const { return m_frame; }
    // Bytes taken so far.
    std::size_t bytesRead() const { return m_bytesRead; }
    // A fixed text naming why the frame is invalid ("bad magic", "unsupported version",
    // "bad kind", "length over the bound"), or null.
    const char* error() const { return m_error; }

    // Back to the start, for the next frame.
    void reset();

private:
    State fail(const char* why);
    State takeHeaderByte(unsigned char byte);

    unsigned char m_header[kFrameHeaderBytes];
    std::size_t m_headerBytes = 0;
    std::size_t m_bodyLength = 0;
    std::size_t m_bytesRead = 0;
    bool m_headerRead = false;
    State m_state = State::incomplete;
    const char* m_error = nullptr;
    Frame m_frame;
};

// The message in DER, through Snacc's BEnc, into `out`; false when it does not fit in a frame's
// body. Encoding does not change the message.
bool encodeMessage(const AsnType& message, std::string& out);

// Decodes `size` bytes into `message` through Snacc's BDec. True only when they are exactly one
// DER value (definite, shortest lengths; strings primitive) that decodes completely, with nothing
// left over. Anything else is rejected before Snacc sees it or when its decoder stops, never by a
// read past the bytes or an allocation beyond their length. `message` must be freshly made: on
// false it may be partly filled, and Snacc's decoders do not release what an earlier decode left.
bool decodeMessage(const char* bytes, std::size_t size, AsnType& message);
inline bool decodeMessage(const std::string& body, AsnType& message)
{
    return decodeMessage(body.data(), body.size(), message);
}

// Overwrites the string's bytes (OPENSSL_cleanse), then empties it: for bodies that held a key.
void wipe(std::string& bytes);

}  // namespace rsaapi_wire

#endif  // RSAAPI_WIRE_FRAME_H
