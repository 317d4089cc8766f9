// rsakeyd's exchanges, each with a real server process: who gets the key, what everyone else
// gets, the record of each exchange, bad requests, and reloading the key file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "key_server_target.h"
#include "keyd_limits.h"
#include "support/keyd_client.h"
#include "support/keyd_process.h"
#include "support/test_keys.h"

namespace {

using rsaapi_test::KeydProcess;
using rsaapi_test::KeyFetch;
using rsaapi_test::ScratchDir;
using rsaapi_test::UnixClient;
using rsaapi_wire::AnswerStatus;

// Frames carry the status as a plain number, while AnswerStatus is an enum; this lets the two be
// compared.
constexpr std::uint32_t status(AnswerStatus value)
{
    return static_cast<std::uint32_t>(value);
}

std::string upper(std::string text)
{
    // The character is taken as unsigned char because std::toupper() is undefined for negative
    // values, which a plain char may hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The log names no part of the key: neither number, in either case.
void expectNoKeyIn(const std::string& log, const RsaKey& key)
{
    for (const std::string& number : {key.modulus, key.privateExponent}) {
        // 32 characters from the middle of the number are enough to find it logged in full. An
        // empty number would give an empty piece, which find() reports at position 0, so a key
        // that failed to load fails this check instead of passing it.
        const std::string piece = number.substr(number.size() / 2, 32);
        EXPECT_EQ(log.find(piece), std::string::npos) << "key text in the log";
        EXPECT_EQ(log.find(upper(piece)), std::string::npos) << "key text in the log";
    }
}

// The fixture gives each test its own folder, socket path and key file but starts no server: a
// test starts one with the options it needs, and the helpers then talk to it through the socket.
class KeydExchange : public ::testing::Test {
protected:
    std::vector<std::string> arguments(std::vector<std::string> more) const
    {
        // The key and the listening address come first, then the test's own options. With none
        // added nobody is on the allow list.
        std::vector<std::string> all = {"--key", keyFile, "--listen", "unix:" + socket};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }

    // The well-behaved client, served while the server is under abuse.
    void expectServedWithTheKey(const RsaKey& expected) const
    {
        const KeyFetch fetch = rsaapi_test::fetchKey(socket);
        // An ASSERT in a helper ends only the helper. The test goes on after it, though it is
        // marked as failed.
        ASSERT_TRUE(fetch.answered) << fetch.problem;
        ASSERT_EQ(fetch.status, status(AnswerStatus::ok));
        ASSERT_TRUE(fetch.hasKey);
        EXPECT_EQ(fetch.key.modulus, expected.modulus);
        EXPECT_EQ(fetch.key.publicExponent, expected.publicExponent);
        EXPECT_EQ(fetch.key.privateExponent, expected.privateExponent);
    }

    // The answer the server gives a client process of `uid`, `gid` and supplementary `groups`;
    // "child failed: ..." when no such client could ask.
    std::string answerTo(uid_t uid, gid_t gid, const std::vector<gid_t>& groups = {}) const
    {
        const std::string socketPath = socket;
        // The lambda picks the static overload, which needs just the path. Its result comes back
        // as the result of runAs(), so a refused and a served client look alike to the caller:
        // bytes to parse.
        return rsaapi_test::runAs(uid, gid, groups, [&socketPath] { return answerTo(socketPath); });
    }

    // The answer the server gives this process's client at `path`.
    static std::string answerTo(const std::string& path)
    {
        UnixClient client(path);
        if (!client.connected() || !client.send(rsaapi_test::requestBytes())) {
            // The same prefix marks a client that could not connect or send, so callers need one
            // test to tell a broken setup from an answer by the server.
            return std::string("child failed: cannot ask");
        }
        return client.readToEnd(rsaapi_test::kServedBound).bytes;
    }

    // Declared first because the next members are built from it: members are initialised in the
    // order of declaration and destroyed in reverse, so the folder outlives them.
    ScratchDir dir;
    const std::string socket = dir.file("keyd.sock");
    // A private copy, since the reload tests overwrite and delete it.
    const std::string keyFile = rsaapi_test::copyKey(dir, "key_2048.pem", "key.pem");
    // Loaded from the test data and not from the copy, so the expected values stay put when a test
    // changes the server's file.
    const RsaKey key = rsaapi_test::loadKey("key_2048.pem");
};

TEST_F(KeydExchange, AllowedPeerGetsTheKeyAndOneRecordWithoutIt)
{
    // The record expected below has uid 0 as the peer, so this test passes only when run as root.
    KeydProcess server(dir, arguments({"--allow-uid", "0"}));
    ASSERT_TRUE(server.started()) << server.log();
    expectServedWithTheKey(key);

    // This is the second exchange, after the one inside expectServedWithTheKey(), which is why two
    // records are awaited and counted below.
    const KeyFetch fetch = rsaapi_test::fetchKey(socket);
    ASSERT_TRUE(fetch.answered);
    EXPECT_EQ(fetch.answer.command, rsaapi_wire::kCommandGetRsaKey);
    EXPECT_EQ(fetch.answer.processType, 3000);
    EXPECT_EQ(fetch.answer.instance, 0);

    // The client is this process, so the pid in the record must be its own.
    const std::string record = "exchange: peer uid 0 (root) gid 0 (root) pid " +
                               std::to_string(::getpid()) +
                               ", command 0x3ffbaf (FRAME_CMD_GET_RSAKEY), key sent";
    ASSERT_TRUE(server.awaitLog(record, rsaapi_test::kServedBound, 2)) << server.log();
    // Stopping first means the server can add nothing more, so the exact count and the search for
    // key text work on the finished log.
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(rsaapi_test::occurrences(server.log(), "exchange: "), 2) << server.log();
    expectNoKeyIn(server.log(), key);
}

// Who gets the key and who is refused, a case a server: the allow list, the client's uid, gid and
// supplementary groups, and what the answer and the server's records hold. Cases with clients
// of other users need root to run them.
struct AccessCase {
    // The name also becomes part of the test's name, where GoogleTest takes only letters, digits
    // and underscores.
    const char* name;
    std::vector<std::string> allow;
    // The client: this process, or (with `otherUser`) uid 65534 with `gid` and `groups`.
    bool otherUser;
    // Used when otherUser is set, both as the client's primary group and, for ownedByClientGroup,
    // as the group the socket is given.
    gid_t gid;
    std::vector<gid_t> groups;
    // Who else may reach the socket: its group changed to `gid`, or mode 0666.
    enum class Socket { asStarted, ownedByClientGroup, everyone } socket;
    AnswerStatus status;
    // What the start's records hold, and what the exchange's record holds.
    std::vector<std::string> startRecords;
    // Each piece is looked up separately, so a record can be checked around its pid, which is not
    // known beforehand.
    std::vector<std::string> exchangeRecords;
    // This process (root) is served after the refused client.
    bool ownerServedAfter;
};

// GoogleTest finds this by argument type and prints a failing case by its name; without it the
// output would be the raw bytes of the structure.
void PrintTo(const AccessCase& each, std::ostream* os)
{
    *os << each.name;
}

// The same numbers stand as text in the options and expected records of the table, so a change
// here has to be made there too.
constexpr gid_t kAllowedGroup = 4343;
constexpr gid_t kOtherGroup = 4344;
// kRefusedRecord contains this text as well, so counting kRefused in a log counts a refusal
// whichever of the two a case expects.
const char* const kRefused = "refused: peer not allowed";
const char* const kRefusedRecord = ", command 0x3ffbaf (FRAME_CMD_GET_RSAKEY), refused: peer not "
                                   "allowed; the caller gets kNotAllowed (0xFFFF000A)";
const char* const kGroupStartRecord =
    "gid 4343; a gid counts as the peer's primary or supplementary group";

// The first three cases show that root gets nothing by being root: an empty list, another uid and
// another gid all refuse it. The others run a client as uid 65534 and vary which of its groups, if
// any, is the allowed one.
const AccessCase kAccessCases[] = {
    {"NobodyIsAllowedByDefault",
     {},
     false,
     0,
     {},
     AccessCase::Socket::asStarted,
     AnswerStatus::notAllowed,
     {"every request will be refused"},
     {kRefused},
     false},
    {"RootIsNotImpliedByAnAllowedUid",
     {"--allow-uid", "4242"},
     false,
     0,
     {},
     AccessCase::Socket::asStarted,
     AnswerStatus::notAllowed,
     {},
     {kRefused},
     false},
    {"RootIsNotImpliedByAnAllowedGid",
     {"--allow-gid", "4242"},
     false,
     0,
     {},
     AccessCase::Socket::asStarted,
     AnswerStatus::notAllowed,
     {},
     {kRefused},
     false},
    // The other user may reach the socket (through the folder, and by the group it keeps), so
    // only the server's check stands between it and the key.
    {"PeerWithAnotherUidIsRefused",
     {"--allow-uid", "0"},
     true,
     0,
     {},
     AccessCase::Socket::asStarted,
     AnswerStatus::notAllowed,
     {},
     {"exchange: peer uid 65534 (nobody) gid 0 (root) pid ", kRefused},
     true},
    {"PeerAllowedByItsGroup",
     {"--allow-gid", "4343"},
     true,
     kAllowedGroup,
     {},
     AccessCase::Socket::ownedByClientGroup,
     AnswerStatus::ok,
     {},
     {"key sent"},
     false},
    // A service with SupplementaryGroups= of an allowed group gets the key, as file permissions
    // would let it read a file of that group; a process in no allowed group is refused.
    {"PeerAllowedByASupplementaryGroup",
     {"--allow-gid", "4343"},
     true,
     kOtherGroup,
     {kOtherGroup, kAllowedGroup},
     AccessCase::Socket::everyone,
     AnswerStatus::ok,
     {kGroupStartRecord},
     {"exchange: peer uid 65534 (nobody) gid 4344 pid ",
      " in supplementary gid 4343, command 0x3ffbaf (FRAME_CMD_GET_RSAKEY), key sent"},
     false},
    {"PeerInNoAllowedGroupIsRefused",
     {"--allow-gid", "4343"},
     true,
     kOtherGroup,
     {kOtherGroup},
     AccessCase::Socket::everyone,
     AnswerStatus::notAllowed,
     {kGroupStartRecord},
     {"exchange: peer uid 65534 (nobody) gid 4344 pid ", kRefusedRecord},
     false},
    {"PeerWithNoSupplementaryGroupIsRefused",
     {"--allow-gid", "4343"},
     true,
     kOtherGroup,
     {},
     AccessCase::Socket::everyone,
     AnswerStatus::notAllowed,
     {kGroupStartRecord},
     {"exchange: peer uid 65534 (nobody) gid 4344 pid ", kRefusedRecord},
     false},
};

// The fixture supplies folder, key and helpers, and WithParamInterface supplies GetParam(), so the
// test body runs once per entry of the table.
class KeydAccess : public KeydExchange, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(KeydAccess, AnswerAndRecordsFollowTheAllowList)
{
    const AccessCase& each = GetParam();
    if (each.otherUser) {
        // Changing to another uid and groups takes root, so without it the case is reported as
        // skipped, not as failed.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run a client as another user";
        }
        // Anyone may enter the folder: only the socket's mode and the server stand between.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    }
    KeydProcess server(dir, arguments(each.allow));
    ASSERT_TRUE(server.started()) << server.log();
    // The socket exists only once the server has started, so its group or mode can be changed no
    // earlier. On Linux connecting needs write permission on the socket; without it the client
    // would be stopped before the server could judge it.
    if (each.socket == AccessCase::Socket::ownedByClientGroup) {
        ASSERT_EQ(::chown(socket.c_str(), 0, each.gid), 0);
    } else if (each.socket == AccessCase::Socket::everyone) {
        ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
    }
    // Searched without waiting, unlike the exchange's records: these are expected in the log by
    // the time started() is true.
    for (const std::string& record : each.startRecords) {
        EXPECT_NE(server.log().find(record), std::string::npos) << server.log();
    }

    const std::string answer =
        each.otherUser ? answerTo(65534, each.gid, each.groups) : answerTo(socket);
    // A client that could not ask must not pass for a refused one, so this comes before the bytes
    // are parsed.
    ASSERT_EQ(answer.rfind("child failed", 0), std::string::npos) << answer;
    rsaapi_wire::Frame frame;
    ASSERT_TRUE(rsaapi_test::parseAnswer(answer, frame)) << answer.size() << " bytes";
    ASSERT_EQ(frame.status, status(each.status));
    const bool served = each.status == AnswerStatus::ok;
    if (served) {
        RsaKey received;
        ASSERT_TRUE(rsaapi_test::keyOfAnswer(frame.body, received));
        EXPECT_EQ(received.modulus, key.modulus);
        EXPECT_EQ(received.privateExponent, key.privateExponent);
    } else {
        EXPECT_TRUE(frame.body.empty()) << "a refusal carries nothing";
    }
    // The answer can reach the client before the record reaches the log, hence the wait.
    for (const std::string& record : each.exchangeRecords) {
        EXPECT_TRUE(server.awaitLog(record, rsaapi_test::kServedBound)) << server.log();
    }
    // One exchange has taken place so far, so exactly one of the two outcomes appears, and it
    // appears once.
    EXPECT_EQ(rsaapi_test::occurrences(server.log(), "key sent"), served ? 1 : 0) << server.log();
    EXPECT_EQ(rsaapi_test::occurrences(server.log(), kRefused), served ? 0 : 1) << server.log();
    // Left to the end because serving the owner adds a second "key sent", which would upset the
    // counts above.
    if (each.ownerServedAfter) {
        expectServedWithTheKey(key);
    }
}

// The last argument replaces the running index in the test names with the name of the case.
INSTANTIATE_TEST_SUITE_P(Peers, KeydAccess, ::testing::ValuesIn(kAccessCases),
                         [](const ::testing::TestParamInfo<AccessCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(KeydExchange, OtherCommandsAndTargetsAreNotServed)
{
    // The client's uid is allowed, so a refusal can only come from what it asks for.
    KeydProcess server(dir, arguments({"--allow-uid", "0"}));
    ASSERT_TRUE(server.started()) << server.log();
    struct Case {
        std::uint32_t command;
        std::uint16_t processType;
        std::uint16_t instance;
        const char* record;
    };
    // The first two change the command and keep the target 3000.0; the last two keep the command
    // and change the instance to 1 or the process type to 2999.
    const Case cases[] = {
        {0x1234, 3000, 0, "command not served"},
        {rsaapi_wire::kCommandGetRsaKey + 1, 3000, 0, "command not served"},
        {rsaapi_wire::kCommandGetRsaKey, 3000, 1, "target not served"},
        {rsaapi_wire::kCommandGetRsaKey, 2999, 0, "target not served"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.command);
        const KeyFetch fetch = rsaapi_test::fetchKey(
            socket, rsaapi_test::kServedBound,
            rsaapi_test::requestBytes(each.command, each.processType, each.instance));
        ASSERT_TRUE(fetch.answered) << fetch.problem;
        // notServed is a status of its own, distinct from notAllowed, so an allowed client can
        // tell a wrong request from a missing permission.
        EXPECT_EQ(fetch.status, status(AnswerStatus::notServed));
        EXPECT_TRUE(fetch.answer.body.empty());
        EXPECT_EQ(fetch.answer.command, each.command) << "the answer names what was asked";
        EXPECT_EQ(fetch.answer.processType, each.processType);
        EXPECT_EQ(fetch.answer.instance, each.instance);
    }
    // The two target cases come last, so once both of their records are there, the earlier command
    // refusals can be counted without another wait.
    EXPECT_TRUE(server.awaitLog("refused: target not served", rsaapi_test::kServedBound, 2));
    EXPECT_EQ(rsaapi_test::occurrences(server.log(), "refused: command not served"), 2);
}

// A burst far past the record rate: every exchange is in the log once, with a record of its own
// or counted in a record of its peer and outcome, and the records stay bounded by the rate.
TEST_F(KeydExchange, ABurstPastTheRecordRateIsCountedInABoundedNumberOfRecords)
{
    // These are counts of exchanges. Inside this test kRefused hides the text constant of the same
    // name above.
    constexpr int kServed = 1200;
    constexpr int kRefused = 600;
    KeydProcess server(dir, arguments({"--allow-uid", "0"}));
    ASSERT_TRUE(server.started()) << server.log();
    // Lines already written at the start are subtracted later, so the bound applies to what the
    // burst and the stop add.
    const int linesBefore = rsaapi_test::occurrences(server.log(), "\n");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kServed + kRefused; ++i) {
        // Every third request is refused: of 1800, the remainder is 2 for 600, which matches
        // kRefused and leaves 1200 served.
        const bool refused = i % 3 == 2;
        const KeyFetch fetch = rsaapi_test::fetchKey(socket, rsaapi_test::kServedBound,
                                                     refused ? rsaapi_test::requestBytes(0x1234)
                                                             : rsaapi_test::requestBytes());
        ASSERT_TRUE(fetch.answered) << fetch.problem;
    }
    // The cast drops the fraction and the 1 rounds up again: a burst of 2.7 s counts as 3, and one
    // shorter than a second as 1.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count() +
        1;
    // The log is read after the stop, because counts still held for the last window have to be in
    // it for the sums to come out.
    EXPECT_EQ(server.stop(), 0);
    const std::string log = server.log();
    EXPECT_EQ(rsaapi_test::exchangesWith(log, "key sent"), kServed) << log.substr(0, 6000);
    EXPECT_EQ(rsaapi_test::exchangesWith(log, "refused: command not served"), kRefused);
    // Shows that the burst did exceed the rate; had the exchanges come slowly enough for a record
    // each, the sums above would say nothing about counting.
    EXPECT_GT(rsaapi_test::occurrences(log, "exchanges: "), 0) << "the burst was past the rate";
    // Each second: the records of its own up to the rate, one for each of two outcomes of one
    // peer; the start and stop records besides.
    const int lines = rsaapi_test::occurrences(log, "\n") - linesBefore;
    // One second is added because windows need not line up with the measured time. For a burst
    // counted as 3 s and a rate of R, the limit is 4 * (R + 2) + 4 lines.
    EXPECT_LE(lines, (seconds + 1) * (static_cast<int>(rsakeyd::kExchangeRecordsPerSecond) + 2) + 4)
        << "records in " << seconds << " s";
    EXPECT_LT(lines, kServed + kRefused) << "fewer records than exchanges";
}

// The bytes of a header by hand, for headers the encoder refuses to write.
std::string header(const char* magic, std::uint8_t version, std::uint8_t kind,
                   std::uint32_t command, std::uint32_t statusValue, std::uint32_t length)
{
    // The length is given, so exactly two bytes of the magic are taken. With version, kind,
    // command, target, status and length the header comes to 20 bytes.
    std::string bytes(magic, 2);
    bytes += static_cast<char>(version);
    bytes += static_cast<char>(kind);
    // Highest byte first, as the wire wants it: command 0x1234 becomes 00 00 12 34.
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes += static_cast<char>((command >> shift) & 0xff);
    }
    // The explicit 4 keeps the two zero bytes, at which a plain C string would end. 0x0bb8 is
    // 3000.
    bytes += std::string("\x0b\xb8\x00\x00", 4);  // target 3000.0
    for (const std::uint32_t value : {statusValue, length}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes += static_cast<char>((value >> shift) & 0xff);
        }
    }
    return bytes;
}

TEST_F(KeydExchange, BadRequestsGetAnErrorOrAClosedConnectionAndTheServerGoesOn)
{
    KeydProcess server(dir, arguments({"--allow-uid", "0"}));
    ASSERT_TRUE(server.started()) << server.log();
    const std::uint32_t get = rsaapi_wire::kCommandGetRsaKey;
    // A valid body, so that in the cases built on it the header, a wrong length or the extra byte
    // is the one thing amiss.
    const std::string body = rsaapi_test::emptyRequestBody();
    ASSERT_FALSE(body.empty());

    struct Case {
        const char* name;
        std::string bytes;
        bool endStream;  // the client ends its side after the bytes
        // The answer expected: badRequest, or none at all (the server just closes).
        bool answered;
    };
    const std::string garbage = rsaapi_test::patternBytes(300, 7);
    // The table separates two kinds of error. Wrong first bytes, version or kind, a length over
    // the bound and a request cut short get a closed connection and no bytes. A complete frame
    // with wrong contents, such as an undecodable body or a status in a request, gets badRequest.
    const Case cases[] = {
        {"garbage", garbage, false, false},
        {"a line of text", "GET / HTTP/1.0\r\n\r\n", false, false},
        {"another version", header("RK", 2, 1, get, 0, 2) + body, false, false},
        {"another kind", header("RK", 1, 7, get, 0, 2) + body, false, false},
        {"length far over the bound", header("RK", 1, 1, get, 0, 0xFFFFFFFF), false, false},
        {"length just over the bound", header("RK", 1, 1, get, 0, rsaapi_wire::kMaxBodyBytes + 1),
         false, false},
        {"truncated header", header("RK", 1, 1, get, 0, 2).substr(0, 11), true, false},
        {"truncated body", header("RK", 1, 1, get, 0, 100) + body, true, false},
        {"an answer instead of a request", header("RK", 1, 2, get, 0, 2) + body, false, true},
        {"a request with a status", header("RK", 1, 1, get, 1, 2) + body, false, true},
        {"a body that does not decode", rsaapi_test::requestBytesWithBody("\xff\xff\xff"), false,
         true},
        {"an empty body", rsaapi_test::requestBytesWithBody(""), false, true},
        {"a body with bytes after the message", rsaapi_test::requestBytesWithBody(body + "x"),
         false, true},
        {"a body of another message",
         rsaapi_test::requestBytesWithBody("\x04\x03"
                                           "abc"),
         false, true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        UnixClient client(socket);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(each.bytes));
        // The truncated cases promise more bytes than they send. Ending the client's side tells
        // the server that the rest will not come, so it need not wait for it.
        if (each.endStream) {
            client.shutdownWrite();
        }
        // Reads until the server closes or the time bound passes; closed tells the two apart.
        const UnixClient::Received received = client.readToEnd(rsaapi_test::kServedBound);
        EXPECT_TRUE(received.closed) << "the server closes the connection";
        if (each.answered) {
            rsaapi_wire::Frame frame;
            ASSERT_TRUE(rsaapi_test::parseAnswer(received.bytes, frame)) << received.bytes.size();
            EXPECT_EQ(frame.status, status(AnswerStatus::badRequest));
            EXPECT_TRUE(frame.body.empty());
        } else {
            EXPECT_TRUE(received.bytes.empty()) << received.bytes.size() << " bytes came back";
        }
        // A good client after each bad one shows that the damage ends with its connection.
        expectServedWithTheKey(key);
    }
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(), 0);
    // Each round ends with one served client, so there are as many "key sent" records as cases; a
    // higher number would mean that a bad request got the key.
    EXPECT_EQ(rsaapi_test::occurrences(server.log(), "key sent"),
              static_cast<int>(std::size(cases)));
    expectNoKeyIn(server.log(), key);
}

TEST_F(KeydExchange, RequestInPiecesIsAnsweredAndBytesAfterItAreIgnored)
{
    KeydProcess server(dir, arguments({"--allow-uid", "0"}));
    ASSERT_TRUE(server.started()) << server.log();
    {
        UnixClient client(socket);
        ASSERT_TRUE(client.connected());
        // One send per byte, so the server may see the header and body split at any point and has
        // to collect them before it answers.
        for (const char byte : rsaapi_test::requestBytes()) {
            ASSERT_TRUE(client.send(std::string(1, byte)));
        }
        rsaapi_wire::Frame frame;
        const UnixClient::Received received = client.readToEnd(rsaapi_test::kServedBound);
        ASSERT_TRUE(rsaapi_test::parseAnswer(received.bytes, frame));
        EXPECT_EQ(frame.status, status(AnswerStatus::ok));
    }
    // The second request names a command that is not served. An answer to it would add a second
    // frame or change the status, so a single ok shows that the trailing bytes were dropped.
    const KeyFetch fetch =
        rsaapi_test::fetchKey(socket, rsaapi_test::kServedBound,
                              rsaapi_test::requestBytes() + rsaapi_test::requestBytes(0x1234));
    ASSERT_TRUE(fetch.answered) << "one answer, to the first request: " << fetch.problem;
    EXPECT_EQ(fetch.status, status(AnswerStatus::ok));
}

TEST_F(KeydExchange, SighupReloadsTheKeyFile)
{
    KeydProcess server(dir, arguments({"--allow-uid", "0"}));
    ASSERT_TRUE(server.started()) << server.log();
    expectServedWithTheKey(key);

    // The running server's file is replaced by a key of another size; nothing changes for clients
    // until the signal.
    rsaapi_test::writeFile(keyFile, rsaapi_test::readFile(rsaapi_test::dataPath("key_1024_b.pem")));
    server.signal(SIGHUP);
    // A signal is handled in the server's own time, so the test waits for the record before it
    // asks for the key; asking at once could still get the old one.
    ASSERT_TRUE(server.awaitLog("reloaded the key file on SIGHUP: a 1024-bit RSA key",
                                rsaapi_test::kServedBound))
        << server.log();
    // A key of 1024 bits is accepted, but the log has to warn about its size.
    EXPECT_NE(server.log().find("has only 1024 bits"), std::string::npos);
    expectServedWithTheKey(rsaapi_test::loadKey("key_1024_b.pem"));
}

TEST_F(KeydExchange, FailedReloadKeepsTheOldKeyAndLogsWhy)
{
    KeydProcess server(dir, arguments({"--allow-uid", "0"}));
    ASSERT_TRUE(server.started()) << server.log();
    // Kept in memory because the file is overwritten from the first case on.
    const std::string good = rsaapi_test::readFile(keyFile);
    struct Case {
        std::string text;
        unsigned mode;
        const char* reason;
    };
    // The first case has a valid key and a mode open to others, so only the mode can be the
    // reason. The other three have mode 0600 and contents that cannot be used.
    const Case cases[] = {
        {good, 0644, "are too open"},
        {rsaapi_test::readFile(rsaapi_test::dataPath("key_512.pem")), 0600, "512 bits"},
        {"garbage", 0600, "no PEM private key"},
        {"", 0600, "no PEM private key"},
    };
    int failures = 0;
    for (const Case& each : cases) {
        SCOPED_TRACE(each.reason);
        rsaapi_test::writeFile(keyFile, each.text, each.mode);
        server.signal(SIGHUP);
        // The failure record reads the same in each round, so the wait is for one more occurrence
        // than before; otherwise the record of an earlier round would end it at once.
        ++failures;
        ASSERT_TRUE(server.awaitLog("reload on SIGHUP failed, the old key stays",
                                    rsaapi_test::kServedBound, failures))
            << server.log();
        EXPECT_NE(server.log().find(each.reason), std::string::npos);
        // The old key has to be served after each failure, so a reload may replace the key in use
        // only once the new one has passed its checks.
        expectServedWithTheKey(key);
    }
    ASSERT_EQ(::unlink(keyFile.c_str()), 0);
    server.signal(SIGHUP);
    // A missing file gives a reason not seen in the rounds above, so its first occurrence is
    // enough to wait for.
    ASSERT_TRUE(server.awaitLog("cannot open the key file", rsaapi_test::kServedBound));
    expectServedWithTheKey(key);

    // A good file again is taken.
    rsaapi_test::writeFile(keyFile, rsaapi_test::readFile(rsaapi_test::dataPath("key_1024_a.pem")));
    // After five failed reloads the server still acts on the signal and takes the new key.
    server.signal(SIGHUP);
    ASSERT_TRUE(server.awaitLog("reloaded the key file", rsaapi_test::kServedBound));
    expectServedWithTheKey(rsaapi_test::loadKey("key_1024_a.pem"));
    // The log keeps the earlier records, so the full text of the first failure, with its level,
    // code and reason, can still be checked here.
    EXPECT_NE(server.log().find(
                  "[error] reload on SIGHUP failed, the old key stays: code 2 (too open): "),
              std::string::npos)
        << server.log();
}

}  // namespace
