// The key server's decision for one request, without sockets: what each peer and each request
// gets, however the bytes arrive.
#include "request_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "key_server_target.h"
#include "support/keyd_client.h"
#include "support/test_keys.h"

namespace {

using rsaapi_wire::AnswerStatus;
using rsakeyd::RequestOutcome;
using rsakeyd::RequestReader;

// The size in bits is the caller's word and is not worked out from the modulus here, so it has to
// fit the key that was loaded.
std::shared_ptr<const rsakeyd::KeyAnswer> answerFor(const RsaKey& texts, int bits)
{
    rsakeyd::ServedKey key;
    key.modulus = rsakeyd::SecretBytes(texts.modulus.data(), texts.modulus.size());
    key.publicExponent =
        rsakeyd::SecretBytes(texts.publicExponent.data(), texts.publicExponent.size());
    key.privateExponent =
        rsakeyd::SecretBytes(texts.privateExponent.data(), texts.privateExponent.size());
    key.bits = bits;
    return rsakeyd::KeyAnswer::make(key);
}

// The order of the members matters: key is built from texts, and members are initialised in the
// order they are declared. GoogleTest makes a new fixture for each test, so no test sees another's
// key.
class RequestReading : public ::testing::Test {
protected:
    const RsaKey texts = rsaapi_test::loadKey("key_2048.pem");
    const std::shared_ptr<const rsakeyd::KeyAnswer> key = answerFor(texts, 2048);
};

TEST_F(RequestReading, KeyAnswerIsOneOkFrameCarryingTheThreeNumbers)
{
    // Building the answer happens in the fixture's initialisers, so its result is checked here
    // before it is dereferenced.
    ASSERT_TRUE(key);
    EXPECT_EQ(key->bits(), 2048);
    rsaapi_wire::Frame frame;
    ASSERT_TRUE(rsaapi_test::parseAnswer(std::string(key->frame()), frame));
    EXPECT_EQ(frame.status, static_cast<std::uint32_t>(AnswerStatus::ok));
    EXPECT_EQ(frame.command, rsaapi_wire::kCommandGetRsaKey);
    EXPECT_EQ(frame.processType, 3000);
    EXPECT_EQ(frame.instance, 0);
    RsaKey carried;
    // The body is parsed back and each number compared with its own source, so two numbers in
    // swapped places would show.
    ASSERT_TRUE(rsaapi_test::keyOfAnswer(frame.body, carried));
    EXPECT_EQ(carried.modulus, texts.modulus);
    EXPECT_EQ(carried.publicExponent, texts.publicExponent);
    EXPECT_EQ(carried.privateExponent, texts.privateExponent);
}

TEST_F(RequestReading, EachPeerAndRequestGetsItsAnswer)
{
    const std::string good = rsaapi_test::requestBytes();
    // 0x30 0x80 opens a SEQUENCE of indefinite length, which BER allows and DER forbids.
    const std::string badBody = rsaapi_test::requestBytesWithBody("\x30\x80\x00\x00");
    struct Case {
        const char* name;
        bool allowed;
        std::string bytes;
        RequestOutcome outcome;
    };
    // The cases fix the order of the checks: first whether the bytes are a frame, then whether the
    // peer may ask, then the body. So "hello, server" is dropped for either peer, and a bad body
    // gives badRequest only to an allowed one. A frame short of its last byte is undecided, not
    // wrong.
    const Case cases[] = {
        {"allowed, well-formed", true, good, RequestOutcome::key},
        {"not allowed, well-formed", false, good, RequestOutcome::notAllowed},
        // A peer that may not ask is told so before its body is looked at.
        {"not allowed, body not DER", false, badBody, RequestOutcome::notAllowed},
        {"allowed, body not DER", true, badBody, RequestOutcome::badRequest},
        {"another command", true, rsaapi_test::requestBytes(0x42), RequestOutcome::notServed},
        {"another target", true, rsaapi_test::requestBytes(rsaapi_wire::kCommandGetRsaKey, 3000, 9),
         RequestOutcome::notServed},
        {"not a frame", true, "hello, server", RequestOutcome::dropped},
        {"not a frame, not allowed", false, "hello, server", RequestOutcome::dropped},
        {"half a frame", true, good.substr(0, good.size() - 1), RequestOutcome::pending},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        RequestReader reader(each.allowed, key);
        reader.feed(each.bytes.data(), each.bytes.size());
        EXPECT_EQ(reader.outcome(), each.outcome) << reader.describe();
        if (each.outcome == RequestOutcome::key) {
            // The reader hands out the prepared frame unchanged.
            EXPECT_EQ(reader.answer(), key->frame());
            EXPECT_STREQ(reader.describe(), "key sent");
        } else {
            // No other outcome may leak the private exponent, whatever the answer says.
            EXPECT_EQ(std::string(reader.answer()).find(texts.privateExponent), std::string::npos);
        }
        // These two have nothing to send: one gets no reply at all, the other is still waiting for
        // bytes.
        if (each.outcome == RequestOutcome::dropped || each.outcome == RequestOutcome::pending) {
            EXPECT_TRUE(reader.answer().empty());
        }
    }
}

TEST_F(RequestReading, PiecesOfAnySizeGiveTheSameAnswerAndNothingPastTheFrameIsTaken)
{
    const std::string request = rsaapi_test::requestBytes();
    // What follows the first frame would change the result if it were read: the second request,
    // taken alone, gives notServed.
    const std::string stream = request + rsaapi_test::requestBytes(0x42) + "trailing";
    // From one byte at a time to the whole stream in one call, where the reader itself has to stop
    // at the end of the frame.
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{3}, std::size_t{20}, stream.size()}) {
        SCOPED_TRACE(piece);
        RequestReader reader(true, key);
        std::size_t at = 0;
        while (at < stream.size() && reader.outcome() == RequestOutcome::pending) {
            const std::size_t size = std::min(piece, stream.size() - at);
            // Advances by what feed took, not by what was offered. The loop therefore relies on
            // feed taking at least one byte while the outcome is pending; otherwise it would not
            // end.
            at += reader.feed(stream.data() + at, size);
        }
        EXPECT_EQ(reader.outcome(), RequestOutcome::key);
        // Bytes beyond the frame are not counted, even when they came in the same piece.
        EXPECT_EQ(reader.consumed(), request.size());
        EXPECT_EQ(reader.feed(stream.data(), stream.size()), 0u) << "decided: takes nothing more";
    }
}

TEST_F(RequestReading, WithoutAKeyTheAnswerSaysSo)
{
    // A null key is a valid state for the reader: an allowed, well-formed request then gets a
    // proper frame with its own status, not silence.
    RequestReader reader(true, nullptr);
    const std::string request = rsaapi_test::requestBytes();
    reader.feed(request.data(), request.size());
    ASSERT_EQ(reader.outcome(), RequestOutcome::noKey);
    rsaapi_wire::Frame frame;
    ASSERT_TRUE(rsaapi_test::parseAnswer(std::string(reader.answer()), frame));
    EXPECT_EQ(frame.status, static_cast<std::uint32_t>(AnswerStatus::noKey));
}

}  // namespace
