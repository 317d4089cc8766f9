// The frame both sides of the command channel speak: exact bytes, a reader that takes a stream in
// pieces of any size, and every way a frame can be wrong.
#include "frame.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using rsaapi_wire::encodeFrame;
using rsaapi_wire::Frame;
using rsaapi_wire::FrameKind;
using rsaapi_wire::FrameReader;
using rsaapi_wire::kFrameHeaderBytes;
using rsaapi_wire::kMaxBodyBytes;
using rsaapi_wire::kMaxFrameBytes;

// The kind is stored unchecked, so a test can build a frame with a kind outside the enum and leave
// the refusal to encodeFrame. The body is taken by value and moved into the frame, zero bytes
// included.
Frame makeFrame(FrameKind kind, std::uint32_t command, std::uint16_t processType,
                std::uint16_t instance, std::uint32_t status, std::string body)
{
    Frame frame;
    frame.kind = kind;
    frame.command = command;
    frame.processType = processType;
    frame.instance = instance;
    frame.status = status;
    frame.body = std::move(body);
    return frame;
}

// Compares field by field with EXPECT, so one failing run shows each field that differs. A new
// field of Frame needs a line here, or the round trips stop covering it.
void expectSameFrame(const Frame& actual, const Frame& expected)
{
    EXPECT_EQ(actual.kind, expected.kind);
    EXPECT_EQ(actual.command, expected.command);
    EXPECT_EQ(actual.processType, expected.processType);
    EXPECT_EQ(actual.instance, expected.instance);
    EXPECT_EQ(actual.status, expected.status);
    EXPECT_EQ(actual.body, expected.body);
}

// A well-formed header with the given length field.
std::string headerWithLength(std::uint32_t length)
{
    // The empty body makes the result exactly the 20 header bytes. Patching the length afterwards
    // lets the header claim a size that encodeFrame itself would refuse to write.
    std::string bytes = encodeFrame(makeFrame(FrameKind::answer, 1, 2, 3, 0, ""));
    // The length is the last header field, bytes 16 to 19, highest byte first. Each cast keeps the
    // low eight bits of its shift, so 0x00010203 becomes 00 01 02 03.
    bytes[16] = static_cast<char>(length >> 24);
    bytes[17] = static_cast<char>(length >> 16);
    bytes[18] = static_cast<char>(length >> 8);
    bytes[19] = static_cast<char>(length);
    return bytes;
}

// The expected bytes are spelled out by hand. A mistake made alike in the encoder and the reader
// would pass the round trips further down but fails here.
TEST(Frame, EncodesTheHeaderFieldsBigEndianThenTheBody)
{
    const Frame frame =
        makeFrame(FrameKind::request, 0x3FFBAF, 3000, 1, 0, std::string("\x30\x00", 2));
    // The explicit length of 22, 20 for the header and 2 for the body, is needed because the
    // literal holds zero bytes and would otherwise end at the first one. Process type 3000 is
    // 0x0BB8, hence 0B B8.
    const std::string expected("RK\x01\x01"        // magic, version, kind
                               "\x00\x3F\xFB\xAF"  // command
                               "\x0B\xB8\x00\x01"  // target 3000.1
                               "\x00\x00\x00\x00"  // status
                               "\x00\x00\x00\x02"  // body length
                               "\x30\x00",
                               22);
    EXPECT_EQ(encodeFrame(frame), expected);

    // The largest values show that no field is cut short, and the four different status bytes
    // would show a swapped order.
    const Frame answer = makeFrame(FrameKind::answer, 0xFFFFFFFF, 0xFFFF, 0xFFFF, 0x01020304, "");
    EXPECT_EQ(encodeFrame(answer), std::string("RK\x01\x02\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
                                               "\x01\x02\x03\x04\x00\x00\x00\x00",
                                               20));
}

TEST(Frame, RefusesToEncodeOverTheBoundOrAnUnknownKind)
{
    // The bound is inclusive: a body of exactly kMaxBodyBytes encodes, and one byte more throws.
    EXPECT_NO_THROW(
        encodeFrame(makeFrame(FrameKind::answer, 1, 0, 0, 0, std::string(kMaxBodyBytes, 'x'))));
    EXPECT_THROW(
        encodeFrame(makeFrame(FrameKind::answer, 1, 0, 0, 0, std::string(kMaxBodyBytes + 1, 'x'))),
        std::length_error);
    // Requests are kind 1 and answers kind 2, so 3 is the first value above the known ones.
    EXPECT_THROW(encodeFrame(makeFrame(static_cast<FrameKind>(3), 1, 0, 0, 0, "")),
                 std::invalid_argument);
}

// Every frame survives encoding and reading, whatever pieces the stream comes in.
TEST(FrameReaderTest, ReadsBackExactlyWhatWasEncodedInPiecesOfAnySize)
{
    // One body holding each of the 256 byte values, zero among them, shows that bodies travel as
    // raw bytes and not as text.
    std::string allBytes;
    for (int i = 0; i < 256; ++i) {
        allBytes += static_cast<char>(i);
    }
    const std::vector<Frame> frames = {
        makeFrame(FrameKind::request, 0x3FFBAF, 3000, 0, 0, std::string("\x30\x00", 2)),
        makeFrame(FrameKind::answer, 0x3FFBAF, 3000, 0, 3, ""),
        makeFrame(FrameKind::answer, 7, 1, 65535, 0, allBytes),
        makeFrame(FrameKind::answer, 0, 0, 0, 0, std::string(kMaxBodyBytes, '\0')),
    };
    for (const Frame& frame : frames) {
        const std::string bytes = encodeFrame(frame);
        ASSERT_LE(bytes.size(), kMaxFrameBytes);
        // The sizes sit around the 20-byte header: 19 stops one byte short of it, 20 ends on it,
        // and 21 takes the first body byte in the same call. Pieces of 3 end at 18 and then 21, so
        // one of them straddles the border. The last size feeds the whole frame at once.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{19},
                                        std::size_t{20}, std::size_t{21}, bytes.size()}) {
            SCOPED_TRACE("body " + std::to_string(frame.body.size()) + ", pieces of " +
                         std::to_string(piece));
            FrameReader reader;
            std::size_t at = 0;
            while (at < bytes.size()) {
                // The reader may not finish while bytes of the frame are still to come.
                ASSERT_EQ(reader.state(), FrameReader::State::incomplete);
                const std::size_t size = std::min(piece, bytes.size() - at);
                std::size_t consumed = 0;
                reader.feed(bytes.data() + at, size, consumed);
                // This has to be an ASSERT: a reader that took nothing would leave the position
                // where it was, and the loop would not end.
                ASSERT_EQ(consumed, size);
                at += consumed;
                // The header counts as read from its 20th byte on, not before. With pieces of 3
                // that is false at 18 and true at 21.
                EXPECT_EQ(reader.headerRead(), at >= kFrameHeaderBytes);
            }
            ASSERT_EQ(reader.state(), FrameReader::State::complete);
            EXPECT_EQ(reader.bytesRead(), bytes.size());
            EXPECT_EQ(reader.error(), nullptr);
            expectSameFrame(reader.frame(), frame);
            EXPECT_EQ(encodeFrame(reader.frame()), bytes);
        }
    }
}

TEST(FrameReaderTest, StopsAtTheFrameEndAndReadsTheNextAfterReset)
{
    const Frame first = makeFrame(FrameKind::answer, 1, 2, 3, 0, "first body");
    const Frame second = makeFrame(FrameKind::request, 4, 5, 6, 0, "second");
    // The stream is 30 bytes of the first frame, 26 of the second and 8 that belong to neither, so
    // a reader that ran past a frame's end would show in the consumed counts.
    const std::string stream = encodeFrame(first) + encodeFrame(second) + "trailing";

    FrameReader reader;
    std::size_t consumed = 0;
    ASSERT_EQ(reader.feed(stream.data(), stream.size(), consumed), FrameReader::State::complete);
    EXPECT_EQ(consumed, encodeFrame(first).size());
    expectSameFrame(reader.frame(), first);

    // Starting from 99 proves that feed writes the count itself, even when it takes nothing.
    std::size_t more = 99;
    EXPECT_EQ(reader.feed(stream.data() + consumed, stream.size() - consumed, more),
              FrameReader::State::complete);
    EXPECT_EQ(more, 0u) << "a complete reader takes nothing more";

    // A finished reader must be reset before it takes another frame, and the reset also drops the
    // old header and body.
    reader.reset();
    EXPECT_FALSE(reader.headerRead());
    EXPECT_EQ(reader.frame().body, "");
    std::size_t next = 0;
    // The offset from the first feed still holds, since the feed in between consumed nothing.
    // Keeping the unread bytes is the caller's task; the reader does not store them.
    ASSERT_EQ(reader.feed(stream.data() + consumed, stream.size() - consumed, next),
              FrameReader::State::complete);
    EXPECT_EQ(next, encodeFrame(second).size());
    expectSameFrame(reader.frame(), second);
}

// One reader stops a byte short of the header, the other a byte short of the body. The second
// already exposes the header fields and 99 of the 100 body bytes, so a user of frame() must check
// the state before taking the body as whole.
TEST(FrameReaderTest, TruncatedFrameStaysIncompleteWithTheHeaderKnown)
{
    const Frame frame = makeFrame(FrameKind::answer, 0x3FFBAF, 3000, 0, 0, std::string(100, 'b'));
    const std::string bytes = encodeFrame(frame);

    FrameReader headerOnly;
    std::size_t consumed = 0;
    EXPECT_EQ(headerOnly.feed(bytes.data(), kFrameHeaderBytes - 1, consumed),
              FrameReader::State::incomplete);
    EXPECT_FALSE(headerOnly.headerRead());

    FrameReader partBody;
    EXPECT_EQ(partBody.feed(bytes.data(), bytes.size() - 1, consumed),
              FrameReader::State::incomplete);
    ASSERT_TRUE(partBody.headerRead());
    EXPECT_EQ(partBody.frame().command, 0x3FFBAFu);
    EXPECT_EQ(partBody.frame().processType, 3000);
    EXPECT_EQ(partBody.frame().body.size(), 99u);
}

// Each bad header byte is refused as soon as it arrives, and names why.
TEST(FrameReaderTest, RefusesABadHeaderAtTheOffendingByte)
{
    const std::string good = encodeFrame(makeFrame(FrameKind::answer, 1, 2, 3, 0, "body"));
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t consumed;  // up to and including the offending byte
        const char* error;
    };
    // Changes a single byte of a good frame, so everything before it is well formed and the
    // refusal can only come from that byte.
    auto with = [&good](std::size_t index, char value) {
        std::string bytes = good;
        bytes[index] = value;
        return bytes;
    };
    // The consumed count is the bad byte's index plus one: a wrong version at index 2 gives 3. A
    // length is judged once its fourth byte is in, so both length cases consume 20 and leave the
    // "xxxx" behind untouched.
    const std::vector<Case> cases = {
        {"first magic byte", with(0, 'X'), 1, "bad magic"},
        {"second magic byte", with(1, 'k'), 2, "bad magic"},
        {"text instead of a frame", "GET / HTTP/1.0\r\n\r\n", 1, "bad magic"},
        {"version 0", with(2, 0), 3, "unsupported version"},
        {"version 2", with(2, 2), 3, "unsupported version"},
        {"kind 0", with(3, 0), 4, "bad kind"},
        {"kind 3", with(3, 3), 4, "bad kind"},
        {"length one over the bound", headerWithLength(kMaxBodyBytes + 1) + "xxxx", 20,
         "length over the bound"},
        {"length 4 GiB - 1", headerWithLength(0xFFFFFFFFu) + "xxxx", 20, "length over the bound"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader;
        std::size_t consumed = 0;
        EXPECT_EQ(reader.feed(c.bytes.data(), c.bytes.size(), consumed),
                  FrameReader::State::invalid);
        EXPECT_EQ(consumed, c.consumed);
        ASSERT_NE(reader.error(), nullptr);
        EXPECT_STREQ(reader.error(), c.error);
        // This holds for the length cases too, where all 20 header bytes have arrived: a refused
        // header does not count as read.
        EXPECT_FALSE(reader.headerRead());
        // The comparison is with an empty string's capacity and not with zero, because a
        // std::string may hold a small buffer inside itself.
        EXPECT_EQ(reader.frame().body.capacity(), std::string().capacity())
            << "nothing is allocated for a refused frame";
        // The refusal lasts: further input is not taken, and the state stays invalid.
        std::size_t more = 99;
        EXPECT_EQ(reader.feed(c.bytes.data(), c.bytes.size(), more), FrameReader::State::invalid);
        EXPECT_EQ(more, 0u);
    }
}

// Only a header is fed, with no body behind it. The body's room is therefore reserved as soon as
// the length is known, and the margin of 64 bytes leaves the string library space to round up.
TEST(FrameReaderTest, LengthAtTheBoundIsAcceptedAndAllocatesOnlyThat)
{
    const std::string header = headerWithLength(kMaxBodyBytes);
    FrameReader reader;
    std::size_t consumed = 0;
    EXPECT_EQ(reader.feed(header.data(), header.size(), consumed), FrameReader::State::incomplete);
    ASSERT_TRUE(reader.headerRead());
    EXPECT_GE(reader.frame().body.capacity(), kMaxBodyBytes);
    EXPECT_LT(reader.frame().body.capacity(), kMaxBodyBytes + 64);
}

}  // namespace
