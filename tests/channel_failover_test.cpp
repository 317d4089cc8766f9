// Several routes for one target: against peer processes of ours on Unix sockets in a scratch
// folder, a first route that fails in any way but a refusal of this process moves on to the next,
// each failed attempt with its record; a refusal ends the exchange; the call's one deadline holds
// over all the routes.
#include "asn_phy_cmd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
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
using rsaapi_test::ScratchDir;
using rsaapi_test::textOf;
using rsaapi_wire::AnswerStatus;
using rsaapi_wire::kCommandGetRsaKey;

// Far more than a call with a 1 s deadline takes, even on a loaded machine under a sanitizer,
// and far less than its routes' own timeouts.
constexpr std::chrono::seconds kWellPastOneSecond{10};

// A key answer that decodes whole but whose two parts name different moduli: the channel
// decodes it before it finds it wanting.
std::string answerWithMismatchedModuli()
{
    asn_security::AsnGetRsaKeyRsp message;
    message.publicKey.modulus.Set("abcd", 4);
    message.publicKey.exponent.Set("3", 1);
    message.privateKey.modulus.Set("abce", 4);
    message.privateKey.exponent.Set("5", 1);
    rsaapi_wire::Frame frame;
    frame.kind = rsaapi_wire::FrameKind::answer;
    frame.command = kCommandGetRsaKey;
    frame.processType = 3000;
    frame.instance = 0;
    frame.status = 0;
    EXPECT_TRUE(rsaapi_wire::encodeMessage(message, frame.body));
    return rsaapi_wire::encodeFrame(frame);
}

PeerScript replying(const std::string& bytes)
{
    PeerScript script;
    script.reply = [bytes](const rsaapi_wire::Frame*) { return bytes; };
    return script;
}

PeerScript stalling(bool accepts)
{
    PeerScript script;
    script.holdOpen = true;
    script.neverAccept = !accepts;
    return script;
}

class Failover : public ::testing::Test {
protected:
    void SetUp() override
    {
        CAsnPhyCmd::clearHandlers();
        ASSERT_EQ(::setenv("RSAAPI_ROUTES", routes.c_str(), 1), 0);
    }

    // The routes file: a comment on line 1, then one line per route of 3000.0.
    void route(const std::vector<std::string>& lines)
    {
        std::string text = "# the key servers of this test, in the order they are asked\n";
        for (const std::string& line : lines) {
            text += "3000.0 " + line + "\n";
        }
        rsaapi_test::replaceFile(routes, text);
    }

    unsigned long askForKey(asn_security::AsnGetRsaKeyRsp& response, int timeoutSeconds = 60)
    {
        const asn_security::AsnGetRsaKeyReq request;
        return CAsnPhyCmd::Exec(kCommandGetRsaKey, request, response, CProcID(3000, 0),
                                timeoutSeconds, 0, 0);
    }

    // The records' codes, and whether each names the route's line that it should.
    static void expectRecords(const LogCapture& log,
                              const std::vector<std::pair<unsigned long, int>>& codesAndLines)
    {
        const auto records = log.records();
        ASSERT_EQ(records.size(), codesAndLines.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE(records[i].text);
            EXPECT_EQ(records[i].level, 5);
            EXPECT_EQ(records[i].code, static_cast<unsigned int>(codesAndLines[i].first));
            const std::string start = "route of 3000.0 (routes file line " +
                                      std::to_string(codesAndLines[i].second) + "): ";
            EXPECT_EQ(records[i].text.rfind(start, 0), 0u);
            EXPECT_GT(records[i].text.size(), start.size()) << "the record says why";
        }
    }

    ScratchDir scratch;
    const std::string routes = scratch.file("routes");
    const std::string first = scratch.file("first.sock");
    const std::string second = scratch.file("second.sock");
    const RsaKey key = rsaapi_test::loadKey("key_1024_a.pem");
};

// Each way a first route can fail without saying anything about this process's right to the
// key: the call gets the key from the second, with one record for the first naming its line.
TEST_F(Failover, FailingFirstRouteMovesOnToTheSecond)
{
    struct Case {
        const char* name;
        bool listens;  // a peer on the first socket, with the script below
        PeerScript script;
        std::string firstOptions;
        unsigned long code;
    };
    const std::vector<Case> cases = {
        {"no socket file", false, {}, "", CAsnPhyCmd::kCannotConnect},
        {"accepts, never answers", true, stalling(true), " timeout=1", CAsnPhyCmd::kTimedOut},
        {"never accepts", true, stalling(false), " timeout=1", CAsnPhyCmd::kTimedOut},
        {"closes at once", true, replying(""), "", CAsnPhyCmd::kPeerClosed},
        {"answers garbage", true, replying("no frame, only words"), "", CAsnPhyCmd::kProtocolError},
        {"a key whose parts do not match", true, replying(answerWithMismatchedModuli()), "",
         CAsnPhyCmd::kProtocolError},
        {"has no key", true, replying(rsaapi_test::statusAnswer(AnswerStatus::noKey)), "",
         CAsnPhyCmd::kNoKey},
        {"does not serve the command", true,
         replying(rsaapi_test::statusAnswer(AnswerStatus::notServed)), "", CAsnPhyCmd::kNotServed},
        {"finds the request bad", true,
         replying(rsaapi_test::statusAnswer(AnswerStatus::badRequest)), "",
         CAsnPhyCmd::kBadRequest},
    };
    ChannelPeer good(second, replying(rsaapi_test::keyAnswer(key)));
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        std::vector<std::unique_ptr<ChannelPeer>> peers;
        if (each.listens) {
            peers.push_back(std::make_unique<ChannelPeer>(first, each.script));
        }
        route({"unix:" + first + each.firstOptions, "unix:" + second + " timeout=20"});
        const LogCapture log;
        asn_security::AsnGetRsaKeyRsp response;
        ASSERT_EQ(askForKey(response), 0u);
        EXPECT_EQ(textOf(response.privateKey.modulus), key.modulus);
        EXPECT_EQ(textOf(response.privateKey.exponent), key.privateExponent);
        EXPECT_EQ(textOf(response.publicKey.modulus), key.modulus);
        EXPECT_EQ(textOf(response.publicKey.exponent), key.publicExponent);
        expectRecords(log, {{each.code, 2}});
    }
}

// Another key server of the same deployment would refuse too: the second is not asked.
TEST_F(Failover, RefusalOfThisProcessEndsTheExchange)
{
    ChannelPeer refusing(first, replying(rsaapi_test::statusAnswer(AnswerStatus::notAllowed)));
    ChannelPeer good(second, replying(rsaapi_test::keyAnswer(key)));
    route({"unix:" + first, "unix:" + second});
    const LogCapture log;
    asn_security::AsnGetRsaKeyRsp response;
    EXPECT_EQ(askForKey(response), CAsnPhyCmd::kNotAllowed);
    EXPECT_EQ(textOf(response.privateKey.exponent), "");
    expectRecords(log, {{CAsnPhyCmd::kNotAllowed, 2}});
}

// When no route answers, the result is the last attempt's, and every attempt has its record.
TEST_F(Failover, NoneAnsweringGivesTheLastAttemptsCode)
{
    ChannelPeer garbage(first, replying("no frame, only words"));
    rsaapi_test::makeDeadSocket(second);
    const std::string third = scratch.file("third.sock");
    ChannelPeer noKey(third, replying(rsaapi_test::statusAnswer(AnswerStatus::noKey)));
    route({"unix:" + first, "unix:" + second, "unix:" + third});
    {
        const LogCapture log;
        asn_security::AsnGetRsaKeyRsp response;
        EXPECT_EQ(askForKey(response), CAsnPhyCmd::kNoKey);
        expectRecords(log, {{CAsnPhyCmd::kProtocolError, 2},
                            {CAsnPhyCmd::kCannotConnect, 3},
                            {CAsnPhyCmd::kNoKey, 4}});
    }
    route({"unix:" + third, "unix:" + first, "unix:" + second});
    {
        const LogCapture log;
        asn_security::AsnGetRsaKeyRsp response;
        EXPECT_EQ(askForKey(response), CAsnPhyCmd::kCannotConnect);
        expectRecords(log, {{CAsnPhyCmd::kNoKey, 2},
                            {CAsnPhyCmd::kProtocolError, 3},
                            {CAsnPhyCmd::kCannotConnect, 4}});
    }
}

// The caller's timeout is the one deadline of the whole exchange: a first route that stalls past
// it leaves nothing for the second, which is then never tried.
TEST_F(Failover, CallersDeadlineHoldsOverAllRoutes)
{
    ChannelPeer stalled(first, stalling(true));
    ChannelPeer good(second, replying(rsaapi_test::keyAnswer(key)));
    route({"unix:" + first + " timeout=30", "unix:" + second + " timeout=30"});
    const LogCapture log;
    asn_security::AsnGetRsaKeyRsp response;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(askForKey(response, 1), CAsnPhyCmd::kTimedOut);
    // The deadline is 1 s and the routes' timeouts 60 s together: a bound well between the two,
    // generous for a slow build.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWellPastOneSecond)
        << "the call outlived its 1 s deadline";
    expectRecords(log, {{CAsnPhyCmd::kTimedOut, 2}});
}

// A first route's answer that decodes but is found wanting never reaches the caller, even when
// no later route answers to overwrite it: the call fails with the caller's message empty.
TEST_F(Failover, FailedRoutesAnswerLeavesNoKeyInTheCallersMessage)
{
    ChannelPeer mismatched(first, replying(answerWithMismatchedModuli()));
    route({"unix:" + first, "unix:" + second});  // nobody listens on the second
    const LogCapture log;
    asn_security::AsnGetRsaKeyRsp response;
    EXPECT_EQ(askForKey(response), CAsnPhyCmd::kCannotConnect);
    EXPECT_EQ(textOf(response.publicKey.modulus), "");
    EXPECT_EQ(textOf(response.publicKey.exponent), "");
    EXPECT_EQ(textOf(response.privateKey.modulus), "");
    EXPECT_EQ(textOf(response.privateKey.exponent), "");
    expectRecords(log, {{CAsnPhyCmd::kProtocolError, 2}, {CAsnPhyCmd::kCannotConnect, 3}});
}

// The first line that answers wins; lines for other targets between them count for nothing.
TEST_F(Failover, FirstRouteThatAnswersWinsAndLaterOnesAreNotAsked)
{
    const RsaKey other = rsaapi_test::loadKey("key_2048.pem");
    ChannelPeer firstServer(first, replying(rsaapi_test::keyAnswer(key)));
    PeerScript unexpected = replying(rsaapi_test::keyAnswer(other));
    ChannelPeer secondServer(second, unexpected);
    rsaapi_test::replaceFile(routes, "3000.0 unix:" + first + "\n3000.1 unix:" + second +
                                         "\n3000.0 unix:" + second + "\n");
    const LogCapture log;
    asn_security::AsnGetRsaKeyRsp response;
    ASSERT_EQ(askForKey(response), 0u);
    EXPECT_EQ(textOf(response.privateKey.modulus), key.modulus);
    EXPECT_TRUE(log.records().empty());
}

}  // namespace
