// CAsnPhyCmd::Exec over a route: against peer processes of ours on Unix sockets in a scratch
// folder, each cause of failure gives its own code, and only a whole key answer gives 0.
#include "asn_phy_cmd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "frame.h"
#include "key_server_target.h"
#include "support/channel_peer.h"
#include "support/log_capture.h"
#include "support/octets_text.h"
#include "support/test_keys.h"
// The message library's header last: Snacc's headers bring macros of their own.
#include "security_messages.h"

namespace {

using rsaapi_test::ChannelPeer;
using rsaapi_test::LogCapture;
using rsaapi_test::PeerScript;
using rsaapi_test::replaceFile;
using rsaapi_test::ScratchDir;
using rsaapi_test::textOf;
using rsaapi_wire::AnswerStatus;
using rsaapi_wire::Frame;
using rsaapi_wire::FrameKind;
using rsaapi_wire::kCommandGetRsaKey;

const CProcID kKeyServer(3000, 0);

// The status is a plain number, not an AnswerStatus, so that a case can send one outside the
// enumeration, such as 99. The kind can be changed for the same purpose: a well-formed frame with
// one wrong field.
std::string answerWith(std::uint32_t command, std::uint16_t processType, std::uint16_t instance,
                       std::uint32_t status, const std::string& body,
                       FrameKind kind = FrameKind::answer)
{
    Frame frame;
    frame.kind = kind;
    frame.command = command;
    frame.processType = processType;
    frame.instance = instance;
    frame.status = status;
    frame.body = body;
    return rsaapi_wire::encodeFrame(frame);
}

// Takes the modulus of each half separately, so that a case can make the two halves disagree. The
// texts go in unchecked, empty or not hexadecimal included.
std::string keyBody(const std::string& modulus, const std::string& publicExponent,
                    const std::string& privateModulus, const std::string& privateExponent)
{
    asn_security::AsnGetRsaKeyRsp response;
    response.publicKey.modulus.Set(modulus.data(), modulus.size());
    response.publicKey.exponent.Set(publicExponent.data(), publicExponent.size());
    response.privateKey.modulus.Set(privateModulus.data(), privateModulus.size());
    response.privateKey.exponent.Set(privateExponent.data(), privateExponent.size());
    std::string body;
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns a string.
    EXPECT_TRUE(rsaapi_wire::encodeMessage(response, body));
    return body;
}

// The exact request the channel must send for the key: checked by the peer, which answers
// with a status no server uses when it differs.
bool isTheKeyRequest(const Frame* request)
{
    // The null test comes first, as the other conditions read through the pointer. The length 2 is
    // given for the body because a string built from the literal alone would stop at its zero byte
    // and hold one byte.
    return request != nullptr && request->kind == FrameKind::request &&
           request->command == kCommandGetRsaKey && request->processType == 3000 &&
           request->instance == 0 && request->status == 0 &&
           request->body == std::string("\x30\x00", 2);
}

// GoogleTest builds a new fixture for each test, so each has its own scratch folder and no routes
// file until it calls route or routeKeyServer. The environment variable and the handlers belong to
// the process and outlive a test, which is why SetUp sets them again.
class ExecOverRoute : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A handler is asked before the route, so one left by an earlier test would answer in
        // place of the peer.
        CAsnPhyCmd::clearHandlers();
        ASSERT_EQ(::setenv("RSAAPI_ROUTES", routes.c_str(), 1), 0);
    }

    void route(const std::string& text) { replaceFile(routes, text); }
    void routeKeyServer(const std::string& options = "")
    {
        route("# test routes\n3000.0 unix:" + socket + " " + options + "\n");
    }

    // One key request, as the key manager sends it.
    unsigned long askForKey(asn_security::AsnGetRsaKeyRsp& response, int timeoutSeconds = 60)
    {
        const asn_security::AsnGetRsaKeyReq request;
        return CAsnPhyCmd::Exec(kCommandGetRsaKey, request, response, kKeyServer, timeoutSeconds, 0,
                                0);
    }
    unsigned long askForKey(int timeoutSeconds = 60)
    {
        // For tests that look at the code alone: the response is dropped.
        asn_security::AsnGetRsaKeyRsp response;
        return askForKey(response, timeoutSeconds);
    }

    // The peer sends the bytes only for the exact key request. For any other it sends nothing,
    // which the caller sees as kPeerClosed, so a wrong request fails the test even where the reply
    // is a good key. The bytes are captured by value because the script outlives this call.
    static PeerScript replying(std::string bytes)
    {
        PeerScript script;
        script.reply = [bytes](const Frame* request) {
            return isTheKeyRequest(request) ? bytes : std::string();
        };
        return script;
    }

    // Must stay ahead of routes and socket: members are initialised in the order of declaration,
    // and both take their paths from it.
    ScratchDir scratch;
    const std::string routes = scratch.file("routes");
    const std::string socket = scratch.file("keyd.sock");
    const RsaKey key = rsaapi_test::loadKey("key_1024_a.pem");
};

TEST_F(ExecOverRoute, GoodAnswerFillsTheResponse)
{
    ChannelPeer peer(socket, replying(rsaapi_test::keyAnswer(key)));
    routeKeyServer("timeout=20");
    LogCapture log;
    asn_security::AsnGetRsaKeyRsp response;
    ASSERT_EQ(askForKey(response), 0u);
    EXPECT_EQ(textOf(response.privateKey.modulus), key.modulus);
    EXPECT_EQ(textOf(response.privateKey.exponent), key.privateExponent);
    EXPECT_EQ(textOf(response.publicKey.modulus), key.modulus);
    EXPECT_EQ(textOf(response.publicKey.exponent), key.publicExponent);
    // A successful exchange writes no record.
    EXPECT_TRUE(log.records().empty());
}

TEST_F(ExecOverRoute, AnswerArrivingInPiecesIsReadWhole)
{
    PeerScript script = replying(rsaapi_test::keyAnswer(key));
    // The frame comes with pauses inside it, so a channel that took the first read for the whole
    // answer would fail here.
    script.pieces = 4;
    script.pauseMilliseconds = 50;
    ChannelPeer peer(socket, script);
    routeKeyServer();
    asn_security::AsnGetRsaKeyRsp response;
    ASSERT_EQ(askForKey(response), 0u);
    EXPECT_EQ(textOf(response.privateKey.exponent), key.privateExponent);
}

// Every answer but a whole, matching key answer fails, each cause with its code.
TEST_F(ExecOverRoute, EachBadOrRefusingAnswerHasItsCode)
{
    const std::string good = rsaapi_test::keyAnswer(key);
    // A body that would be accepted in the right frame. The cases for another command, another
    // target and the wrong kind carry it, so the one changed header field is all that can cause
    // the refusal.
    const std::string goodBody =
        keyBody(key.modulus, key.publicExponent, key.modulus, key.privateExponent);
    // A header without a body, whose length field is then overwritten. The case expects
    // kProtocolError and not kPeerClosed: the length must be refused for its value, before the
    // channel tries to read that much and meets the end of the stream.
    std::string overLong = answerWith(kCommandGetRsaKey, 3000, 0, 0, "");
    overLong[16] = '\x7F';  // body length 2 GiB and more
    struct Case {
        const char* name;
        std::string reply;
        unsigned long expected;
    };
    // The codes follow one division. Bytes that run out before the frame is complete give
    // kPeerClosed, whether 10 bytes arrive or all but the last. Bytes that arrive but make no
    // acceptable key answer give kProtocolError, at whatever layer they fail: frame, echoed
    // command and target, decoding, or key texts. A refusal with a known status has its own code,
    // while status 99 counts as a protocol error. In the last case abcd and abce are both valid
    // hexadecimal, so the difference between them is the cause.
    const std::vector<Case> cases = {
        {"not allowed", rsaapi_test::statusAnswer(AnswerStatus::notAllowed),
         CAsnPhyCmd::kNotAllowed},
        {"not served", rsaapi_test::statusAnswer(AnswerStatus::notServed), CAsnPhyCmd::kNotServed},
        {"no key", rsaapi_test::statusAnswer(AnswerStatus::noKey), CAsnPhyCmd::kNoKey},
        {"bad request", rsaapi_test::statusAnswer(AnswerStatus::badRequest),
         CAsnPhyCmd::kBadRequest},
        {"unknown status", answerWith(kCommandGetRsaKey, 3000, 0, 99, ""),
         CAsnPhyCmd::kProtocolError},
        {"garbage", "this is not a frame at all, just text", CAsnPhyCmd::kProtocolError},
        {"length over the bound", overLong + "more bytes", CAsnPhyCmd::kProtocolError},
        {"truncated header", good.substr(0, 10), CAsnPhyCmd::kPeerClosed},
        {"truncated body", good.substr(0, good.size() - 1), CAsnPhyCmd::kPeerClosed},
        {"nothing", "", CAsnPhyCmd::kPeerClosed},
        {"another command", answerWith(kCommandGetRsaKey + 1, 3000, 0, 0, goodBody),
         CAsnPhyCmd::kProtocolError},
        {"another target", answerWith(kCommandGetRsaKey, 3000, 1, 0, goodBody),
         CAsnPhyCmd::kProtocolError},
        {"a request, not an answer",
         answerWith(kCommandGetRsaKey, 3000, 0, 0, goodBody, FrameKind::request),
         CAsnPhyCmd::kProtocolError},
        {"ok without a body", answerWith(kCommandGetRsaKey, 3000, 0, 0, ""),
         CAsnPhyCmd::kProtocolError},
        {"body that does not decode",
         answerWith(kCommandGetRsaKey, 3000, 0, 0, "\x30\x03\x04\x01z"),
         CAsnPhyCmd::kProtocolError},
        {"body with a trailing byte", answerWith(kCommandGetRsaKey, 3000, 0, 0, goodBody + '\0'),
         CAsnPhyCmd::kProtocolError},
        {"empty key texts", answerWith(kCommandGetRsaKey, 3000, 0, 0, keyBody("", "", "", "")),
         CAsnPhyCmd::kProtocolError},
        {"no private exponent",
         answerWith(kCommandGetRsaKey, 3000, 0, 0,
                    keyBody(key.modulus, key.publicExponent, key.modulus, "")),
         CAsnPhyCmd::kProtocolError},
        {"texts that are not hexadecimal",
         answerWith(kCommandGetRsaKey, 3000, 0, 0, keyBody("xyz", "3", "xyz", "5")),
         CAsnPhyCmd::kProtocolError},
        {"parts with different moduli",
         answerWith(kCommandGetRsaKey, 3000, 0, 0, keyBody("abcd", "3", "abce", "5")),
         CAsnPhyCmd::kProtocolError},
    };
    routeKeyServer("timeout=20");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own peer on the same socket path; it is destroyed at the end of the
        // pass, before the next one is made.
        ChannelPeer peer(socket, replying(c.reply));
        EXPECT_EQ(askForKey(), c.expected);
    }
}

TEST_F(ExecOverRoute, PeerThatClosesAtOnceOrAfterTheRequest)
{
    routeKeyServer("timeout=20");
    // No reply is set in either pass. When the peer closes without reading, the failure may show
    // while the request is sent or when the answer is read; the caller must get the same code both
    // ways.
    for (const bool readFirst : {false, true}) {
        SCOPED_TRACE(readFirst ? "after the request" : "at once");
        PeerScript script;
        script.readRequest = readFirst;
        ChannelPeer peer(socket, script);
        EXPECT_EQ(askForKey(), CAsnPhyCmd::kPeerClosed);
    }
}

// Each failure also writes a record that names the route and gives the system's reason.
TEST_F(ExecOverRoute, NobodyListeningCannotConnect)
{
    LogCapture log;
    routeKeyServer();
    EXPECT_EQ(askForKey(), CAsnPhyCmd::kCannotConnect) << "no socket file";
    // The path now exists but has no listener, which changes the system's reason from a missing
    // file to a refused connection while the code stays the same.
    rsaapi_test::makeDeadSocket(socket);
    EXPECT_EQ(askForKey(), CAsnPhyCmd::kCannotConnect) << "a socket file nobody listens on";
    route("# the key server\n3000.0 unix:" + scratch.file("no-folder/keyd.sock") + "\n");
    EXPECT_EQ(askForKey(), CAsnPhyCmd::kCannotConnect) << "no such folder";

    const auto records = log.records();
    const std::vector<std::string> expected = {
        "route of 3000.0 (routes file line 2): unix:" + socket + ": No such file or directory",
        "route of 3000.0 (routes file line 2): unix:" + socket + ": Connection refused",
        "route of 3000.0 (routes file line 2): unix:" + scratch.file("no-folder/keyd.sock") +
            ": No such file or directory",
    };
    // Fatal on purpose: the loop below indexes the records by the expected count.
    ASSERT_EQ(records.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(records[i].code, static_cast<unsigned int>(CAsnPhyCmd::kCannotConnect));
        EXPECT_EQ(records[i].text, expected[i]);
    }
}

// A peer that takes the request and never answers, or never accepts: the exchange ends with the
// timeout code once the route's seconds (below the caller's 60) have passed, and not long after.
TEST_F(ExecOverRoute, SilentPeerTimesOutWithinTheRoutesTimeout)
{
    using Clock = std::chrono::steady_clock;
    routeKeyServer("timeout=1");
    for (const bool accepts : {true, false}) {
        SCOPED_TRACE(accepts ? "accepts, never answers" : "never accepts");
        PeerScript script;
        script.holdOpen = true;
        script.neverAccept = !accepts;
        ChannelPeer peer(socket, script);
        const auto start = Clock::now();
        EXPECT_EQ(askForKey(60), CAsnPhyCmd::kTimedOut);
        const auto took = Clock::now() - start;
        // The lower bound shows that the channel really waited, with 50 ms of slack under the
        // route's one second. The upper bound is loose for slow machines, yet far below the
        // caller's 60 seconds, so it still shows which of the two limits was used.
        EXPECT_GE(took, std::chrono::milliseconds(950));
        EXPECT_LT(took, std::chrono::seconds(6));
    }
}

TEST_F(ExecOverRoute, CallersTimeoutBelowTheRoutesIsKept)
{
    using Clock = std::chrono::steady_clock;
    // The reverse of the test above: with 30 seconds on the route and 1 from the caller, the
    // smaller again decides. Together they show that neither side can lengthen the other's limit.
    routeKeyServer("timeout=30");
    PeerScript script;
    script.holdOpen = true;
    ChannelPeer peer(socket, script);
    const auto start = Clock::now();
    EXPECT_EQ(askForKey(1), CAsnPhyCmd::kTimedOut);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
}

TEST_F(ExecOverRoute, NoRouteForTheTarget)
{
    // The process type matches and the instance does not: a route for 3000.1 must not serve
    // 3000.0.
    route("# only another instance\n3000.1 unix:" + socket + "\n");
    EXPECT_EQ(askForKey(), CAsnPhyCmd::kNoRoute);
}

TEST_F(ExecOverRoute, MissingOrUnreadableRoutesFileIsLoggedWithItsPath)
{
    LogCapture log;
    // This test has written no routes file yet, so the path set by SetUp leads nowhere.
    EXPECT_EQ(askForKey(), CAsnPhyCmd::kRoutesMissing);
    // The variable now names the scratch folder itself: something that exists but cannot be read
    // as a file, hence a different code from the missing one.
    ASSERT_EQ(::setenv("RSAAPI_ROUTES", scratch.path().c_str(), 1), 0);
    EXPECT_EQ(askForKey(), CAsnPhyCmd::kRoutesUnreadable);

    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].code, static_cast<unsigned int>(CAsnPhyCmd::kRoutesMissing));
    EXPECT_NE(records[0].text.find(routes), std::string::npos) << records[0].text;
    EXPECT_EQ(records[1].code, static_cast<unsigned int>(CAsnPhyCmd::kRoutesUnreadable));
    EXPECT_NE(records[1].text.find(scratch.path()), std::string::npos) << records[1].text;
}

// The answer ends with its frame: what the peer sends after it is never read, so the result is
// the same whether those bytes come in the same read as the frame or after a pause.
TEST_F(ExecOverRoute, BytesAfterTheAnswerAreIgnoredHoweverTheyArrive)
{
    const std::string good = rsaapi_test::keyAnswer(key);
    struct Case {
        const char* name;
        std::string reply;
        int pieces;
    };
    // The first two cases put the extra bytes right behind the frame, where one read may take in
    // both. The third has twice the frame's size in two pieces, so the frame is complete before
    // the rest comes.
    const Case cases[] = {
        {"one byte in the same write", good + "x", 1},
        {"a second frame in the same write", good + good, 1},
        // Two pieces of the frame's size: the frame, then as many bytes more after a pause.
        {"bytes after a pause", good + std::string(good.size(), 'x'), 2},
    };
    routeKeyServer("timeout=20");
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        PeerScript script = replying(each.reply);
        script.pieces = each.pieces;
        script.pauseMilliseconds = 50;
        ChannelPeer peer(socket, script);
        LogCapture log;
        asn_security::AsnGetRsaKeyRsp response;
        EXPECT_EQ(askForKey(response), 0u);
        EXPECT_EQ(textOf(response.privateKey.exponent), key.privateExponent);
        // The extra bytes leave no record either: they count neither as a failure nor as something
        // to report.
        EXPECT_TRUE(log.records().empty());
    }
}

// A FIFO as the routes file would hold every call without a key until somebody wrote to it: it
// is refused at once, and the record names it.
TEST_F(ExecOverRoute, FifoAsTheRoutesFileIsUnreadableAtOnceAndNamed)
{
    ASSERT_TRUE(rsaapi_test::makeFifo(routes));
    LogCapture log;
    // Starts as the success value, so the check of the code below also fails if the call never
    // stored a result.
    unsigned long result = 0;
    EXPECT_TRUE(
        rsaapi_test::endsWithin([&] { result = askForKey(); }, routes, std::chrono::seconds(10)))
        << "the call waited on the FIFO";
    EXPECT_EQ(result, CAsnPhyCmd::kRoutesUnreadable);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].code, static_cast<unsigned int>(CAsnPhyCmd::kRoutesUnreadable));
    EXPECT_NE(records[0].text.find("routes file " + routes + ": is not a regular file"),
              std::string::npos)
        << records[0].text;
}

TEST_F(ExecOverRoute, MalformedLineIsLoggedWithItsNumberAndNotItsText)
{
    ChannelPeer peer(socket, replying(rsaapi_test::keyAnswer(key)));
    route("# routes\n3000.0 unix:" + socket + "\n3000.1 unix:/x secret-looking-words\n");
    LogCapture log;
    EXPECT_EQ(askForKey(), CAsnPhyCmd::kRoutesMalformed) << "a bad line anywhere refuses the file";
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 5);
    EXPECT_EQ(records[0].code, static_cast<unsigned int>(CAsnPhyCmd::kRoutesMalformed));
    EXPECT_NE(records[0].text.find(routes + " line 3"), std::string::npos) << records[0].text;
    // The record gives the place and leaves out the content, since a broken line may hold
    // anything, private text included.
    EXPECT_EQ(records[0].text.find("secret-looking-words"), std::string::npos) << records[0].text;
}

TEST_F(ExecOverRoute, NothingIsLoggedWhenLevelFiveIsOff)
{
    route("broken\n");
    LogCapture log;
    // Failures of the routes file are recorded at level 5, so a threshold of 6 drops them. The
    // caller still gets the code: the result does not depend on logging.
    LogProcess::setThreshold(6);
    EXPECT_EQ(askForKey(), CAsnPhyCmd::kRoutesMalformed);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(ExecOverRoute, ChangedRoutesFileIsSeenByTheNextExchange)
{
    ChannelPeer peer(socket, replying(rsaapi_test::keyAnswer(key)));
    // Each rewrite changes the outcome, in the order cannot connect, key, no route, key. A channel
    // that kept the routes of an earlier call would fail at the next step. The peer listens
    // throughout, so the file alone makes the difference.
    route("3000.0 unix:" + scratch.file("elsewhere.sock") + "\n");
    EXPECT_EQ(askForKey(), CAsnPhyCmd::kCannotConnect);
    routeKeyServer();
    EXPECT_EQ(askForKey(), 0u);
    route("# the key server is gone\n");
    EXPECT_EQ(askForKey(), CAsnPhyCmd::kNoRoute);
    routeKeyServer();
    EXPECT_EQ(askForKey(), 0u);
}

TEST_F(ExecOverRoute, InProcessHandlerComesFirst)
{
    ChannelPeer peer(socket, replying(rsaapi_test::keyAnswer(key)));
    routeKeyServer();
    // The route works as well and would give 0, so 42 shows that the handler was asked first and
    // the exchange was not made.
    CAsnPhyCmd::setHandler(kKeyServer, kCommandGetRsaKey,
                           [](const CAsnPhyCmd::Call&) { return 42ul; });
    EXPECT_EQ(askForKey(), 42u);
    // An empty function removes the handler, and the same target falls back to its route.
    CAsnPhyCmd::setHandler(kKeyServer, kCommandGetRsaKey, {});
    EXPECT_EQ(askForKey(), 0u) << "the route once the handler is gone";
}

TEST_F(ExecOverRoute, RoutingSwitchedOffLeavesOnlyTheHandlers)
{
    ChannelPeer peer(socket, replying(rsaapi_test::keyAnswer(key)));
    routeKeyServer();
    ASSERT_EQ(::setenv("RSAAPI_ROUTES", "", 1), 0);
    // The file and the peer are both ready and would give a key, so this code shows that the route
    // was not used. It also differs from kNoRoute, which means that a routes file was read and had
    // no line for the target.
    EXPECT_EQ(askForKey(), CAsnPhyCmd::kNoHandler);
}

TEST_F(ExecOverRoute, CommandBeyondThirtyTwoBitsIsNotSent)
{
    ChannelPeer peer(socket, replying(rsaapi_test::keyAnswer(key)));
    routeKeyServer();
    const asn_security::AsnGetRsaKeyReq request;
    asn_security::AsnGetRsaKeyRsp response;
    // The frame carries the command in 32 bits. Where unsigned long has 64, this value would be
    // cut to 0xFFFFFFFF and go out as a different command, so it must be refused instead.
    const unsigned long command = std::numeric_limits<unsigned long>::max();
    // Where unsigned long has 32 bits no command can be too large, and there is nothing to test.
    if (command <= 0xFFFFFFFFUL) {
        GTEST_SKIP() << "unsigned long holds 32 bits here";
    }
    // The route, peer and request are all good, so the command's size is the one reason left for
    // the failure.
    EXPECT_EQ(CAsnPhyCmd::Exec(command, request, response, kKeyServer, 60, 0, 0),
              CAsnPhyCmd::kRequestNotEncodable);
}

}  // namespace
