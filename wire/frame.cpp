#include "frame.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <csetjmp>
#include <memory>
#include <stdexcept>

// Snacc's header last: it brings macros of its own.
#include <asn-incl.h>

namespace rsaapi_wire {
namespace {

void putUint16(std::string& out, std::uint16_t value)
{
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xFF);
}

void putUint32(std::string& out, std::uint32_t value)
{
    putUint16(out, static_cast<std::uint16_t>(value >> 16));
    putUint16(out, static_cast<std::uint16_t>(value & 0xFFFF));
}

std::uint16_t getUint16(const unsigned char* bytes)
{
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

std::uint32_t getUint32(const unsigned char* bytes)
{
    return (static_cast<std::uint32_t>(getUint16(bytes)) << 16) | getUint16(bytes + 2);
}

// How deep constructed values may nest; the key messages use two levels.
constexpr int kMaxDerDepth = 16;

// One DER identifier and length at the start of `size` bytes: sets `headerBytes`, `contentBytes`
// (within the bytes) and `constructed`. False for anything DER does not allow, and for
// constructed strings, which Snacc decodes through a process-wide stack that no lock guards.
bool readDerHeader(const unsigned char* bytes, std::size_t size, std::size_t& headerBytes,
                   std::size_t& contentBytes, bool& constructed)
{
    std::size_t at = 0;
    if (size < 2) {
        return false;
    }
    const unsigned char identifier = bytes[at++];
    const bool universal = (identifier & 0xC0) == 0;
    constructed = (identifier & 0x20) != 0;
    std::uint32_t number = identifier & 0x1F;
    if (number == 0x1F) {
        // Tag numbers from 31 up, in base 128; Snacc holds at most three more bytes.
        number = 0;
        for (int i = 0;; ++i) {
            if (i == 3 || at == size) {
                return false;
            }
            const unsigned char part = bytes[at++];
            if (i == 0 && part == 0x80) {
                return false;  // leading zero digit
            }
            number = (number << 7) | (part & 0x7F);
            if ((part & 0x80) == 0) {
                break;
            }
        }
        if (number < 0x1F) {
            return false;  // fits the short form
        }
    }
    if (universal) {
        const bool alwaysConstructed = number == 8 || number == 11 || number == 16 || number == 17;
        if (number == 0 || constructed != alwaysConstructed) {
            return false;  // end-of-contents, or a type in the form DER does not give it
        }
    }
    if (at == size) {
        return false;
    }
    const unsigned char first = bytes[at++];
    std::size_t length = first;
    if (first >= 0x80) {
        const std::size_t count = first & 0x7F;
        if (count == 0 || count > 4 || count > size - at || bytes[at] == 0) {
            return false;  // indefinite, too long for us, truncated or not the shortest form
        }
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            length = (length << 8) | bytes[at++];
        }
        if (length < 0x80) {
            return false;  // fits the short form
        }
    }
    if (length > size - at) {
        return false;
    }
    headerBytes = at;
    contentBytes = length;
    return true;
}

// True when the bytes are a sequence of whole DER values (one when `single`), nested at most
// kMaxDerDepth deep.
// NOLINTNEXTLINE(misc-no-recursion): the recursion is bounded by kMaxDerDepth.
bool wellFormedDer(const unsigned char* bytes, std::size_t size, bool single, int depth)
{
    if (depth > kMaxDerDepth) {
        return false;
    }
    std::size_t at = 0;
    while (at < size) {
        std::size_t headerBytes = 0;
        std::size_t contentBytes = 0;
        bool constructed = false;
        if (!readDerHeader(bytes + at, size - at, headerBytes, contentBytes, constructed)) {
            return false;
        }
        if (constructed &&
            !wellFormedDer(bytes + at + headerBytes, contentBytes, false, depth + 1)) {
            return false;
        }
        at += headerBytes + contentBytes;
        if (single) {
            return at == size;
        }
    }
    return !single;
}

// Runs Snacc's decoder, which leaves with longjmp on an error: no object with a destructor may
// live in this frame or in the decoder's frames that the jump crosses.
bool runDecoder(AsnType& message, AsnBuf& buffer, AsnLen& decoded)
{
    jmp_buf env;
    // Snacc's decoder reports its errors only so; the frame holds nothing a jump could skip.
    if (setjmp(env) != 0) {  // NOLINT(cert-err52-cpp)
        return false;
    }
    message.BDec(buffer, decoded, env);
    return true;
}

}  // namespace

std::string encodeFrame(const Frame& frame)
{
    if (frame.body.size() > kMaxBodyBytes) {
        throw std::length_error("frame over kMaxFrameBytes");
    }
    if (frame.kind != FrameKind::request && frame.kind != FrameKind::answer) {
        throw std::invalid_argument("frame kind");
    }
    std::string bytes;
    bytes.reserve(kFrameHeaderBytes + frame.body.size());
    bytes.append(kFrameMagic, sizeof kFrameMagic);
    bytes += static_cast<char>(kFrameVersion);
    bytes += static_cast<char>(frame.kind);
    putUint32(bytes, frame.command);
    putUint16(bytes, frame.processType);
    putUint16(bytes, frame.instance);
    putUint32(bytes, frame.status);
    putUint32(bytes, static_cast<std::uint32_t>(frame.body.size()));
    bytes += frame.body;
    return bytes;
}

FrameReader::FrameReader() = default;

FrameReader::~FrameReader()
{
    wipe(m_frame.body);
}

void FrameReader::reset()
{
    wipe(m_frame.body);
    m_frame = Frame();
    m_headerBytes = 0;
    m_bodyLength = 0;
    m_bytesRead = 0;
    m_headerRead = false;
    m_state = State::incomplete;
    m_error = nullptr;
}

FrameReader::State FrameReader::fail(const char* why)
{
    m_error = why;
    m_state = State::invalid;
    return m_state;
}

FrameReader::State FrameReader::takeHeaderByte(unsigned char byte)
{
    const std::size_t index = m_headerBytes++;
    m_header[index] = byte;
    switch (index) {
    case 0:
    case 1:
        if (byte != static_cast<unsigned char>(kFrameMagic[index])) {
            return fail("bad magic");
        }
        break;
    case 2:
        if (byte != kFrameVersion) {
            return fail("unsupported version");
        }
        break;
    case 3:
        if (byte != static_cast<unsigned char>(FrameKind::request) &&
            byte != static_cast<unsigned char>(FrameKind::answer)) {
            return fail("bad kind");
        }
        break;
    case kFrameHeaderBytes - 1: {
        const std::uint32_t length = getUint32(m_header + 16);
        if (length > kMaxBodyBytes) {
            return fail("length over the bound");
        }
        m_frame.kind = static_cast<FrameKind>(m_header[3]);
        m_frame.command = getUint32(m_header + 4);
        m_frame.processType = getUint16(m_header + 8);
        m_frame.instance = getUint16(m_header + 10);
        m_frame.status = getUint32(m_header + 12);
        m_bodyLength = length;
        m_frame.body.reserve(m_bodyLength);
        m_headerRead = true;
        if (m_bodyLength == 0) {
            m_state = State::complete;
        }
        break;
    }
    default:
        break;
    }
    return m_state;
}

FrameReader::State FrameReader::feed(const char* bytes, std::size_t size, std::size_t& consumed)
{
    consumed = 0;
    while (m_state == State::incomplete && consumed < size) {
        if (!m_headerRead) {
            const unsigned char byte = static_cast<unsigned char>(bytes[consumed]);
            ++consumed;
            ++m_bytesRead;
            takeHeaderByte(byte);
            continue;
        }
        const std::size_t take = std::min(m_bodyLength - m_frame.body.size(), size - consumed);
        m_frame.body.append(bytes + consumed, take);
        consumed += take;
        m_bytesRead += take;
        if (m_frame.body.size() == m_bodyLength) {
            m_state = State::complete;
        }
    }
    return m_state;
}

bool encodeMessage(const AsnType& message, std::string& out)
{
    std::unique_ptr<char[]> block(new char[kMaxBodyBytes]);
    AsnBuf buffer;
    buffer.Init(block.get(), kMaxBodyBytes);
    buffer.ResetInWriteRvsMode();
    // Snacc declares BEnc non-const; it only reads the message.
    const AsnLen length = const_cast<AsnType&>(message).BEnc(buffer);
    // Snacc writes backwards from the block's end and stops writing once it is full.
    const bool fits = !buffer.WriteError() && length == buffer.DataLen();
    if (fits) {
        out.assign(buffer.DataPtr(), buffer.DataLen());
    }
    OPENSSL_cleanse(buffer.DataPtr(), buffer.DataLen());
    return fits;
}

bool decodeMessage(const char* bytes, std::size_t size, AsnType& message)
{
    if (size == 0 || size > kMaxBodyBytes ||
        !wellFormedDer(reinterpret_cast<const unsigned char*>(bytes), size, true, 0)) {
        return false;
    }
    AsnBuf buffer;
    // Read mode: Snacc reads the bytes and never writes them.
    buffer.InstallData(const_cast<char*>(bytes), size);
    AsnLen decoded = 0;
    if (!runDecoder(message, buffer, decoded)) {
        return false;
    }
    return !buffer.ReadError() && decoded == size;
}

void wipe(std::string& bytes)
{
    if (!bytes.empty()) {
        OPENSSL_cleanse(&bytes[0], bytes.size());
    }
    bytes.clear();
}

}  // namespace rsaapi_wire
