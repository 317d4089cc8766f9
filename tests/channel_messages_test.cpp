// The key messages on the wire: DER through the generated Snacc classes, exact round trips, and
// bodies that must be refused without a read past their bytes or an allocation beyond them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "frame.h"
#include "security_messages.h"

// Notes the largest allocation while watched, to show that no body makes the decoder allocate
// more than the body's own length. (Under valgrind its own operator new replaces this one; the
// test that needs it then skips.)
namespace {
// Both counters are atomic because operator new can be called from any thread. Their constant
// initialisation also makes them ready for allocations that run before main.
std::atomic<bool> g_watching{false};
// The largest single request, not a sum. A test sets it to zero before it starts watching.
std::atomic<std::size_t> g_largest{0};

// All the replaced forms of operator new end up here. It must not use new itself, directly or
// through a library call, or it would call itself without end. The size is noted before malloc
// runs, so a huge request that fails still counts.
void* allocate(std::size_t size)
{
    if (g_watching.load(std::memory_order_relaxed)) {
        std::size_t seen = g_largest.load(std::memory_order_relaxed);
        // A failed exchange loads the current value into seen, and the loop then decides again.
        // With size 100 and seen 40, another thread storing 120 makes the exchange fail; 100 is
        // not above 120, so the larger value stays.
        while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
        }
    }
    // malloc(0) may return null, which would look like a failure here, while operator new must
    // return a real pointer even for size zero.
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
}  // namespace

// Every form, so that whatever the libraries allocate one way and release another stays paired.
void* operator new(std::size_t size)
{
    return allocate(size);
}
void* operator new[](std::size_t size)
{
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    // The nothrow form reports failure as null. An exception leaving this noexcept function would
    // end the program.
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new(size, tag);
}
// Memory from each form above comes from malloc, so each delete must hand it to free. The sized
// and nothrow forms ignore their extra argument.
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

namespace {

using asn_security::AsnGetRsaKeyReq;
using asn_security::AsnGetRsaKeyRsp;
using rsaapi_wire::decodeMessage;
using rsaapi_wire::encodeMessage;

// The length comes from Len() and not from a terminator, so zero bytes inside survive. The null
// check is needed because a std::string must not be built from a null pointer.
std::string textOf(const AsnOcts& octets)
{
    const char* bytes = octets;
    return bytes != nullptr ? std::string(bytes, octets.Len()) : std::string();
}

// Passing the size keeps embedded zero bytes, which one of the round-trip cases relies on.
void setText(AsnOcts& octets, const std::string& text)
{
    octets.Set(text.data(), text.size());
}

// The members stand in wire order, public part first and modulus before exponent, which is how the
// brace lists below fill them.
struct KeyTexts {
    std::string publicModulus, publicExponent, privateModulus, privateExponent;
};

std::string encodeResponse(const KeyTexts& texts)
{
    AsnGetRsaKeyRsp response;
    setText(response.publicKey.modulus, texts.publicModulus);
    setText(response.publicKey.exponent, texts.publicExponent);
    setText(response.privateKey.modulus, texts.privateModulus);
    setText(response.privateKey.exponent, texts.privateExponent);
    std::string der;
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so work only in
    // void functions.
    EXPECT_TRUE(encodeMessage(response, der));
    return der;
}

// Decodes from a heap block of exactly the body's size, so that a read past it is caught.
template <typename Message>
bool decodeExact(const std::string& body, Message& message)
{
    // A std::string keeps a terminating zero after its text, which would hide a read one byte too
    // far; this block has no such spare byte. An empty body gets a block of one byte, but the
    // decoder is still told size 0.
    std::unique_ptr<char[]> block(new char[body.size() + (body.empty() ? 1 : 0)]);
    std::copy(body.begin(), body.end(), block.get());
    return decodeMessage(block.get(), body.size(), message);
}

// A DER header of `tag` with `length`, in the shortest form.
std::string derHeader(unsigned char tag, std::size_t length)
{
    std::string header(1, static_cast<char>(tag));
    // Up to 127 the length is its own single byte. From 128 to 255 it follows 0x81, and above that
    // two bytes follow 0x82: 300 is 0x012C and gives 82 01 2C. Content must stay within 65535
    // bytes, the most that two bytes can say.
    if (length < 0x80) {
        header += static_cast<char>(length);
    } else if (length < 0x100) {
        header += "\x81";
        header += static_cast<char>(length);
    } else {
        header += "\x82";
        header += static_cast<char>(length >> 8);
        header += static_cast<char>(length & 0xFF);
    }
    return header;
}

// "ab" becomes 04 02 61 62.
std::string octetString(const std::string& text)
{
    return derHeader(0x04, text.size()) + text;
}

// The length is taken from finished content, so nested values are built from the inside out.
std::string sequence(const std::string& content)
{
    return derHeader(0x30, content.size()) + content;
}

TEST(KeyMessages, ResponseEncodesAsTheDerOfItsModule)
{
    const KeyTexts texts{"ab", "3", "ab", "5"};
    // SEQUENCE { SEQUENCE { OCTET STRING, OCTET STRING }, SEQUENCE { ... } }, built by hand.
    const std::string expected = sequence(sequence(octetString("ab") + octetString("3")) +
                                          sequence(octetString("ab") + octetString("5")));
    EXPECT_EQ(encodeResponse(texts), expected);
    // Checks the hand-made side as well. Each inner sequence holds 4 + 3 = 7 bytes and takes 9
    // with its header; two of them make 18, or 0x12.
    EXPECT_EQ(expected.substr(0, 4), std::string("\x30\x12\x30\x07", 4));
}

TEST(KeyMessages, RequestIsAnEmptySequence)
{
    const AsnGetRsaKeyReq request;
    std::string der;
    ASSERT_TRUE(encodeMessage(request, der));
    EXPECT_EQ(der, std::string("\x30\x00", 2));
    AsnGetRsaKeyReq decoded;
    EXPECT_TRUE(decodeExact(der, decoded));
}

TEST(KeyMessages, ResponseRoundTripsExactlyAtEveryLengthForm)
{
    // The sizes lie on the edges of the length forms: 127 is the last of the short form, 128 and
    // 255 are the first and last with one extra byte, and 511 and up need two. Empty strings and
    // an embedded zero byte are covered too.
    const std::vector<KeyTexts> cases = {
        {"", "", "", ""},
        {"c5", "10001", "c5", "3b"},
        {std::string(127, 'a'), "3", std::string(128, 'b'), std::string(255, 'c')},
        {std::string(512, 'd'), "10001", std::string(512, 'd'), std::string(511, 'e')},
        {std::string(4096, 'f'), "10001", std::string(4096, 'f'), std::string(4096, '0')},
        {std::string("with\0zero", 9), "1", "2", "3"},
    };
    for (const KeyTexts& texts : cases) {
        SCOPED_TRACE("modulus of " + std::to_string(texts.publicModulus.size()));
        const std::string der = encodeResponse(texts);
        AsnGetRsaKeyRsp decoded;
        ASSERT_TRUE(decodeExact(der, decoded));
        EXPECT_EQ(textOf(decoded.publicKey.modulus), texts.publicModulus);
        EXPECT_EQ(textOf(decoded.publicKey.exponent), texts.publicExponent);
        EXPECT_EQ(textOf(decoded.privateKey.modulus), texts.privateModulus);
        EXPECT_EQ(textOf(decoded.privateKey.exponent), texts.privateExponent);
        std::string again;
        ASSERT_TRUE(encodeMessage(decoded, again));
        EXPECT_EQ(again, der);
    }
}

// The two moduli alone fill the body bound, or all but one byte of it if the bound is odd, so the
// DER headers push the message over. The output string must keep its old content when encoding
// fails.
TEST(KeyMessages, MessageTooLargeForAFrameDoesNotEncode)
{
    const std::string big(rsaapi_wire::kMaxBodyBytes / 2, 'a');
    AsnGetRsaKeyRsp response;
    setText(response.publicKey.modulus, big);
    setText(response.privateKey.modulus, big);
    std::string der = "untouched";
    EXPECT_FALSE(encodeMessage(response, der));
    EXPECT_EQ(der, "untouched");
}

TEST(KeyMessages, BodiesThatAreNotExactlyOneResponseAreRefused)
{
    const std::string part = sequence(octetString("ab") + octetString("3"));
    const std::string good = sequence(part + part);
    std::string deep;
    // The first pass gives 30 00 and each further one wraps the result in another sequence. Each
    // level is well formed, so only the shape and the depth are wrong.
    for (int i = 0; i < 200; ++i) {
        deep = sequence(deep);
    }
    struct Case {
        const char* name;
        std::string body;
    };
    // Most cases bend one thing in an otherwise good response: the tag, the number of parts, or
    // the way a length is written. The length with a leading zero byte, for example, drops the two
    // header bytes of the good body and writes its content size of 18 as 82 00 12 instead of 12.
    // The cases with huge lengths claim far more bytes than follow them.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"one byte", "\x30"},
        {"the request", std::string("\x30\x00", 2)},
        {"another outer tag", "\x31" + good.substr(1)},
        {"a trailing byte", good + '\0'},
        {"two responses", good + good},
        {"one part only", sequence(part)},
        {"three parts", sequence(part + part + part)},
        {"an integer for a modulus",
         sequence(sequence(std::string("\x02\x01\x05", 3) + octetString("3")) + part)},
        {"an indefinite outer length",
         std::string("\x30\x80", 2) + part + part + std::string(2, '\0')},
        {"an indefinite octet string", sequence(sequence(std::string("\x04\x80", 2) + "ab" +
                                                         std::string(2, '\0') + octetString("3")) +
                                                part)},
        {"a constructed octet string",
         sequence(sequence(derHeader(0x24, 4) + octetString("ab") + octetString("3")) + part)},
        {"a length in the long form that fits the short one",
         sequence(sequence(std::string("\x04\x81\x02", 3) + "ab" + octetString("3")) + part)},
        {"a length with a leading zero byte",
         std::string("\x30\x82\x00", 3) + static_cast<char>(good.size() - 2) + good.substr(2)},
        {"an octet string claiming 2 GiB",
         sequence(sequence(std::string("\x04\x84\x7F\xFF\xFF\xFF", 6) + "ab") + part)},
        {"an outer length of 4 GiB - 1", std::string("\x30\x84\xFF\xFF\xFF\xFF", 6) + part + part},
        {"a length with five bytes", std::string("\x30\x85\x00\x00\x00\x00\x1C", 7) + part + part},
        {"a high tag number that fits the short form", std::string("\x1F\x04\x00", 3)},
        {"an end-of-contents", std::string("\x00\x00", 2)},
        {"nesting 200 deep", deep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AsnGetRsaKeyRsp response;
        EXPECT_FALSE(decodeExact(c.body, response));
    }
}

TEST(KeyMessages, EveryTruncationOfAResponseIsRefused)
{
    // Strings of 300 and 299 bytes force the two-byte length form, so the cuts also fall inside
    // length fields and not only inside tags and contents. The loop stops before the full size,
    // which would decode.
    const std::string good = encodeResponse(
        {std::string(300, 'a'), "10001", std::string(300, 'a'), std::string(299, 'b')});
    for (std::size_t size = 0; size < good.size(); ++size) {
        AsnGetRsaKeyRsp response;
        EXPECT_FALSE(decodeExact(good.substr(0, size), response)) << "prefix of " << size;
    }
}

// A reader accepts only what the writer writes: any one-byte change is refused or decodes to a
// message that encodes to exactly the changed bytes.
TEST(KeyMessages, EveryChangedByteIsRefusedOrReencodesExactly)
{
    const std::string good = encodeResponse(
        {std::string(130, 'a'), "10001", std::string(130, 'a'), std::string(129, 'b')});
    for (std::size_t at = 0; at < good.size(); ++at) {
        // The values are the tags in use (0x04, 0x30), the constructed octet string tag 0x24, and
        // bytes on the edges of the length forms. Where a value equals the byte already there, the
        // body is unchanged and must decode.
        for (const unsigned char value :
             {0x00, 0x01, 0x04, 0x24, 0x30, 0x7F, 0x80, 0x81, 0x82, 0xFF}) {
            std::string body = good;
            body[at] = static_cast<char>(value);
            AsnGetRsaKeyRsp response;
            // Changes inside a string's content are legal and decode to another message. Comparing
            // the new encoding with the body catches a decoder that accepts a second spelling of
            // the same message.
            if (decodeExact(body, response)) {
                std::string again;
                ASSERT_TRUE(encodeMessage(response, again));
                EXPECT_EQ(again, body) << "byte " << at << " set to " << int(value);
            }
        }
    }
}

TEST(KeyMessages, NoBodyMakesTheDecoderAllocateBeyondItsLength)
{
    const std::string part = sequence(octetString("ab") + octetString("3"));
    const std::string good = sequence(part + part);
    g_largest = 0;
    g_watching = true;
    {
        // A trial run on a good body. decodeExact allocates its own block with new, so a largest
        // size of zero can only mean that the operators above are not the ones in use.
        AsnGetRsaKeyRsp response;
        decodeExact(good, response);
    }
    g_watching = false;
    if (g_largest.load() == 0) {
        GTEST_SKIP() << "allocations are not visible here (another operator new is in place)";
    }
    // Each body claims a length far above its real size: the third announces 0xFFF0 = 65520 bytes
    // with only two bytes of its string behind it. The last one makes the false claim in the outer
    // header.
    const std::vector<std::string> bodies = {
        sequence(sequence(std::string("\x04\x84\x7F\xFF\xFF\xFF", 6) + "ab") + part),
        sequence(sequence(std::string("\x04\x83\x10\x00\x00", 5) + "ab") + part),
        sequence(sequence(std::string("\x04\x82\xFF\xF0", 4) + "ab") + part),
        std::string("\x30\x84\x7F\xFF\xFF\xFF", 6) + part + part,
    };
    for (const std::string& body : bodies) {
        // Starting again from zero for each body keeps one body's maximum from counting against
        // the next.
        g_largest = 0;
        g_watching = true;
        {
            AsnGetRsaKeyRsp response;
            EXPECT_FALSE(decodeExact(body, response));
        }
        g_watching = false;
        // The block made by decodeExact is counted as well, so the largest size is at least the
        // body's. The extra 64 bytes allow for small allocations that do not depend on the body.
        // For the 19-byte third body the limit is 83, far below the 65520 it claims.
        EXPECT_LE(g_largest.load(), body.size() + 64);
    }
}

}  // namespace
