// The routes file: what a route line may say, every way a line can be wrong (with its line
// number), and reading the file anew for each lookup.
#include "routes.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/channel_peer.h"
#include "support/parent_death.h"

namespace {

using rsaapi_test::replaceFile;
using rsaapi_test::ScratchDir;
using rsaapi_wire::findRoutes;
using rsaapi_wire::parseRoutes;
using rsaapi_wire::Route;
using rsaapi_wire::RoutesStatus;

TEST(RoutesParse, ReadsRoutesBetweenCommentsAndBlankLines)
{
    const std::string text =
        "# the key server\n"
        "\n"
        "   \t \n"
        "3000.0 unix:/run/rsaapi/keyd.sock timeout=5   # comment after a route\n"
        "\t7.65535\tunix:/tmp/a#b\r\n"
        "#3000.1 unix:/commented/out\n"
        "0.0 unix:/x timeout=86400";
    const auto parse = parseRoutes(text);
    // Asserted, not just expected, because the indexing below needs three routes to be there.
    ASSERT_TRUE(parse.ok) << parse.reason << " at line " << parse.badLine;
    ASSERT_EQ(parse.routes.size(), 3u);

    const Route& keyServer = parse.routes[0];
    EXPECT_EQ(keyServer.processType, 3000);
    EXPECT_EQ(keyServer.instance, 0);
    EXPECT_EQ(keyServer.transport, rsaapi_wire::RouteTransport::unixSocket);
    EXPECT_EQ(keyServer.address, "/run/rsaapi/keyd.sock");
    EXPECT_EQ(keyServer.timeoutSeconds, 5);
    EXPECT_EQ(keyServer.line, 4u);

    EXPECT_EQ(parse.routes[1].processType, 7);
    EXPECT_EQ(parse.routes[1].instance, 65535);
    EXPECT_EQ(parse.routes[1].address, "/tmp/a#b") << "# inside a word is a plain character";
    // Zero stands for a line without a timeout. It can't be mistaken for a given value, since
    // timeout=0 is refused as malformed.
    EXPECT_EQ(parse.routes[1].timeoutSeconds, 0);
    EXPECT_EQ(parse.routes[1].line, 5u);

    EXPECT_EQ(parse.routes[2].timeoutSeconds, 86400);
    EXPECT_EQ(parse.routes[2].line, 7u);
}

// The three lines cover the three kinds of host (IPv4, bracketed IPv6, name), the lowest and
// highest port, options in different orders, and tabs in place of spaces between words.
TEST(RoutesParse, TlsRoutesNameTheHostPortAndFiles)
{
    const std::string text =
        "3000.0 tls:127.0.0.1:4433 ca=/etc/rsaapi/ca.pem cert=/etc/rsaapi/app.pem "
        "key=/etc/rsaapi/app.key timeout=5\n"
        "3000.1 tls:[::1]:65535 key=/k cert=/c ca=/a\n"
        "3000.2\ttls:keyd-1.Example.org:1\tca=/a\tcert=/c\tkey=/k # a name\n";
    const auto parse = parseRoutes(text);
    ASSERT_TRUE(parse.ok) << parse.reason << " at line " << parse.badLine;
    ASSERT_EQ(parse.routes.size(), 3u);

    const Route& first = parse.routes[0];
    EXPECT_EQ(first.transport, rsaapi_wire::RouteTransport::tls);
    EXPECT_EQ(first.address, "127.0.0.1");
    EXPECT_EQ(first.hostKind, rsaapi_wire::HostKind::ipv4);
    EXPECT_EQ(first.port, 4433);
    EXPECT_EQ(first.caFile, "/etc/rsaapi/ca.pem");
    EXPECT_EQ(first.certFile, "/etc/rsaapi/app.pem");
    EXPECT_EQ(first.keyFile, "/etc/rsaapi/app.key");
    EXPECT_EQ(first.timeoutSeconds, 5);

    const Route& second = parse.routes[1];
    EXPECT_EQ(second.address, "::1") << "the brackets are not part of the address";
    EXPECT_EQ(second.hostKind, rsaapi_wire::HostKind::ipv6);
    EXPECT_EQ(second.port, 65535);
    EXPECT_EQ(second.caFile, "/a") << "options in any order";
    EXPECT_EQ(second.certFile, "/c");
    EXPECT_EQ(second.keyFile, "/k");
    EXPECT_EQ(second.timeoutSeconds, 0);

    const Route& third = parse.routes[2];
    EXPECT_EQ(third.address, "keyd-1.Example.org");
    EXPECT_EQ(third.hostKind, rsaapi_wire::HostKind::name);
    EXPECT_EQ(third.port, 1);
    EXPECT_EQ(third.line, 3u);
}

// Quoted values, `#` inside a word, and the text's encoding: each row a whole file, and the ca
// file it names or the reason it is refused.
TEST(RoutesParse, QuotesHashesAndTheTextsEncoding)
{
    // A null reason marks a row that must parse, and then ca is compared. Otherwise ca is left
    // empty and reason is a fragment to be found in the parser's message.
    struct Case {
        std::string text;
        std::string ca;      // when the file is good
        const char* reason;  // when it is refused
    };
    // The rows are built by joining: route ends in a space and rest begins with one, so what
    // stands between them is a word of its own unless it has an unquoted blank. A row that leaves
    // out rest has to give cert, key and the newline itself.
    const std::string route = "3000.0 tls:127.0.0.1:4433 ";
    const std::string rest = " cert=/c key=/k\n";
    // Quotes may open around a value, around a whole option or in the middle of a word, and a
    // doubled quote inside them gives one quote character. A byte order mark is passed over at the
    // start of the text; before the second line it becomes part of that line's target, which is
    // refused. The UTF-16 rows give their length because a plain literal would stop at the first
    // NUL, and split the literals so that \0 doesn't take in the digit after it. The first of them
    // has no byte order mark and must still be recognised.
    const std::vector<Case> cases = {
        {route + "ca=\"/etc/rsaapi/my certs/ca.pem\"" + rest, "/etc/rsaapi/my certs/ca.pem",
         nullptr},
        {route + "ca=\"/etc/rsaapi/#1/ca.pem\"" + rest, "/etc/rsaapi/#1/ca.pem", nullptr},
        {route + "ca=/etc/rsaapi/certs#1/ca.pem" + rest, "/etc/rsaapi/certs#1/ca.pem", nullptr},
        {route + "ca=\"/etc/a \"\"quoted\"\" b.pem\"" + rest, "/etc/a \"quoted\" b.pem", nullptr},
        {route + "\"ca=/etc/x y.pem\"" + rest, "/etc/x y.pem", nullptr},
        {route + "ca=/etc/\"x\ty\"/ca.pem" + rest, "/etc/x\ty/ca.pem", nullptr},
        {route + "ca=\"/a b\" cert=/c key=/k # a comment\n", "/a b", nullptr},
        {route + "ca=\"/a b\" cert=/c key=/k #\"unclosed in a comment\n", "/a b", nullptr},
        {route + "ca=/etc/cl\xC3\xA9/\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87.pem" + rest,
         "/etc/cl\xC3\xA9/\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87.pem", nullptr},
        {"\xEF\xBB\xBF" + route + "ca=/a" + rest, "/a", nullptr},
        {"\xEF\xBB\xBF# a byte order mark, then a comment\n" + route + "ca=/a" + rest, "/a",
         nullptr},
        {route + "ca=\"/a b cert=/c key=/k\n", "", "no closing quote"},
        {route + "ca=\"/a\x01b\"" + rest, "", "control character"},
        {route + "ca=/a#" + rest + "\xEF\xBB\xBF" + route + "ca=/a" + rest, "", "target"},
        {std::string("3\0"
                     "0\0"
                     "0\0"
                     "0\0",
                     8),
         "", "UTF-16"},
        {std::string("\xFF\xFE"
                     "3\0"
                     "0\0",
                     6),
         "", "UTF-16"},
        {std::string("\xFE\xFF"
                     "\0"
                     "3",
                     4),
         "", "UTF-16"},
    };
    // A failed ASSERT leaves the whole test, so the rows after it don't run. The trace, cut to 80
    // bytes, tells which row it was.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        const auto parse = parseRoutes(c.text);
        if (c.reason == nullptr) {
            ASSERT_TRUE(parse.ok) << parse.reason << " at line " << parse.badLine;
            ASSERT_EQ(parse.routes.size(), 1u);
            EXPECT_EQ(parse.routes[0].caFile, c.ca);
            EXPECT_EQ(parse.routes[0].keyFile, "/k");
            continue;
        }
        EXPECT_FALSE(parse.ok);
        // Checked first, since building a std::string from a null pointer is undefined.
        ASSERT_NE(parse.reason, nullptr);
        EXPECT_NE(std::string(parse.reason).find(c.reason), std::string::npos) << parse.reason;
    }
}

// A text without routes is a good file with an empty list, not a refusal. At lookup such a file
// then gives noRoute and not malformed.
TEST(RoutesParse, EmptyTextHasNoRoutes)
{
    for (const char* text : {"", "\n\n", "# nothing routed\n"}) {
        const auto parse = parseRoutes(text);
        EXPECT_TRUE(parse.ok);
        EXPECT_TRUE(parse.routes.empty());
    }
}

TEST(RoutesParse, UnixSocketPathUpToWhatTheSocketAddressHolds)
{
    // One slash and 106 letters make 107 bytes, which with the closing NUL fill the 108 bytes of
    // Linux's sun_path.
    const std::string longest = "/" + std::string(106, 'p');
    // Ties the number written here to the parser's constant, so that a change of the bound fails
    // at this line and not in a confusing way below.
    ASSERT_EQ(longest.size(), rsaapi_wire::kMaxUnixSocketPathBytes);
    const auto fits = parseRoutes("1.1 unix:" + longest);
    ASSERT_TRUE(fits.ok);
    EXPECT_EQ(fits.routes[0].address, longest);
    // At 108 bytes there would be no room left for the NUL. The path is refused, not cut short to
    // name another socket.
    EXPECT_FALSE(parseRoutes("1.1 unix:" + longest + "p").ok);
}

// Each bad line stands third, after a comment and a good route: the whole file is refused and
// the third line is named.
TEST(RoutesParse, AnyMalformedLineRefusesTheFileAndNamesTheLine)
{
    // The reason is a fragment of the message, so the wording around it may change without
    // breaking the row.
    struct Case {
        std::string line;
        const char* reason;
    };
    // Many rows sit one step past a bound: 65536 for a process type, instance or port, 86401
    // seconds, and a host label of 64 letters where DNS allows 63. Others tell near neighbours
    // apart: "tls::4433" has an empty host, while "tls:4433" has no colon left to part host from
    // port. The row with a NUL gives its length, 16, so that the bytes "\0b" stay in the string:
    // 14 before the NUL, the NUL and the b.
    const std::vector<Case> cases = {
        {"3000 unix:/a", "target"},
        {"3000. unix:/a", "target"},
        {".0 unix:/a", "target"},
        {"3000.0.0 unix:/a", "target"},
        {"65536.0 unix:/a", "target"},
        {"1.65536 unix:/a", "target"},
        {"-1.0 unix:/a", "target"},
        {"+1.0 unix:/a", "target"},
        {"0x10.0 unix:/a", "target"},
        {"3000.0", "no address"},
        {"3000.0 /run/keyd.sock", "TRANSPORT:ADDRESS"},
        {"3000.0 tcp:127.0.0.1:4000", "unknown transport"},
        {"3000.0 UNIX:/a", "unknown transport"},
        {"3000.0 tls:127.0.0.1:4433 ca=ca.pem cert=/c.pem key=/k.pem", "absolute"},
        {"3000.0 tls:127.0.0.1:4433 ca=/ca.pem cert=/c.pem",
         "needs ca=FILE, cert=FILE and key=FILE"},
        {"3000.0 tls:127.0.0.1:4433 cert=/c.pem key=/k.pem", "needs ca=FILE"},
        {"3000.0 tls:127.0.0.1:4433", "needs ca=FILE"},
        {"3000.0 tls:127.0.0.1:4433 ca=/a ca=/b cert=/c key=/k", "given twice"},
        {"3000.0 tls:127.0.0.1:4433 ca= cert=/c key=/k", "absolute"},
        {"3000.0 tls:127.0.0.1:4433 ca=/a cert=/c key=/k sni=x", "unknown option"},
        {"3000.0 unix:/a ca=/ca.pem", "tls routes only"},
        {"3000.0 tls:127.0.0.1 ca=/a cert=/c key=/k", "HOST:PORT"},
        {"3000.0 tls:127.0.0.1: ca=/a cert=/c key=/k", "port"},
        {"3000.0 tls:127.0.0.1:0 ca=/a cert=/c key=/k", "port"},
        {"3000.0 tls:127.0.0.1:65536 ca=/a cert=/c key=/k", "port"},
        {"3000.0 tls:127.0.0.1:44x3 ca=/a cert=/c key=/k", "port"},
        {"3000.0 tls::4433 ca=/a cert=/c key=/k", "no host"},
        {"3000.0 tls:4433 ca=/a cert=/c key=/k", "HOST:PORT"},
        {"3000.0 tls:127.0.0.256:4433 ca=/a cert=/c key=/k", "IPv4"},
        {"3000.0 tls:127.1:4433 ca=/a cert=/c key=/k", "IPv4"},
        {"3000.0 tls:::1:4433 ca=/a cert=/c key=/k", "brackets"},
        {"3000.0 tls:[::1]4433 ca=/a cert=/c key=/k", "[ADDRESS]:PORT"},
        {"3000.0 tls:[::1 ca=/a cert=/c key=/k", "[ADDRESS]:PORT"},
        {"3000.0 tls:[127.0.0.1]:4433 ca=/a cert=/c key=/k", "IPv6"},
        {"3000.0 tls:[keyd]:4433 ca=/a cert=/c key=/k", "IPv6"},
        {"3000.0 tls:-keyd.example:4433 ca=/a cert=/c key=/k", "DNS name"},
        {"3000.0 tls:keyd..example:4433 ca=/a cert=/c key=/k", "DNS name"},
        {"3000.0 tls:keyd_1.example:4433 ca=/a cert=/c key=/k", "DNS name"},
        {"3000.0 tls:" + std::string(64, 'k') + ".example:4433 ca=/a cert=/c key=/k", "DNS name"},
        {"3000.0 unix:", "absolute"},
        {"3000.0 unix:run/keyd.sock", "absolute"},
        {"3000.0 unix:/a timeout=0", "timeout"},
        {"3000.0 unix:/a timeout=-1", "timeout"},
        {"3000.0 unix:/a timeout=5s", "timeout"},
        {"3000.0 unix:/a timeout=", "timeout"},
        {"3000.0 unix:/a timeout=86401", "timeout"},
        {"3000.0 unix:/a timeout=99999999999", "timeout"},
        {"3000.0 unix:/a timeout=5 timeout=6", "given twice"},
        {"3000.0 unix:/a timeout", "unknown option"},
        {"3000.0 unix:/a retries=3", "unknown option"},
        {"3000.0 unix:/a\x01", "control character"},
        {std::string("3000.0 unix:/a\0b", 16), "control character"},
        {"3000.0 unix:/" + std::string(5000, 'a'), "too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        const auto parse =
            parseRoutes("# routes\n1.0 unix:/first\n" + c.line + "\n2.0 unix:/after\n");
        EXPECT_FALSE(parse.ok);
        EXPECT_EQ(parse.badLine, 3u);
        ASSERT_NE(parse.reason, nullptr);
        EXPECT_NE(std::string(parse.reason).find(c.reason), std::string::npos) << parse.reason;
        EXPECT_TRUE(parse.routes.empty());
    }
}

// Each test gets a new fixture, and its routes file doesn't exist until the test writes it; the
// test for a missing file relies on that.
class RoutesFile : public ::testing::Test {
protected:
    // Declared before path, whose initializer calls it: members are initialized in the order of
    // their declaration.
    ScratchDir scratch;
    const std::string path = scratch.file("routes");
};

TEST_F(RoutesFile, FindsTheTargetsRouteOrNone)
{
    replaceFile(path, "3000.0 unix:/run/keyd.sock timeout=5\n3000.1 unix:/run/other.sock\n");
    const auto found = findRoutes(path, 3000, 1);
    ASSERT_EQ(found.status, RoutesStatus::found);
    EXPECT_EQ(found.routes.at(0).address, "/run/other.sock");
    EXPECT_EQ(found.routes.at(0).line, 2u);
    // Both numbers have to match. Here the process type is in the file but the instance is not,
    // and the next line swaps the two numbers of a target that is there.
    EXPECT_EQ(findRoutes(path, 3000, 2).status, RoutesStatus::noRoute);
    EXPECT_EQ(findRoutes(path, 0, 3000).status, RoutesStatus::noRoute);
}

// Several lines for one target are its routes, in the file's order, whatever stands between them.
TEST_F(RoutesFile, SeveralLinesForOneTargetAreItsRoutesInFileOrder)
{
    replaceFile(path, "# two key servers\n"
                      "3000.0 unix:/run/first.sock timeout=1\n"
                      "3000.1 unix:/run/other.sock\n"
                      "3000.0 tls:keyd2.example:4433 ca=/a cert=/c key=/k timeout=3\n"
                      "\n"
                      "3000.0 unix:/run/first.sock\n");
    const auto found = findRoutes(path, 3000, 0);
    ASSERT_EQ(found.status, RoutesStatus::found);
    ASSERT_EQ(found.routes.size(), 3u);
    EXPECT_EQ(found.routes[0].address, "/run/first.sock");
    EXPECT_EQ(found.routes[0].line, 2u);
    EXPECT_EQ(found.routes[0].timeoutSeconds, 1);
    EXPECT_EQ(found.routes[1].address, "keyd2.example");
    EXPECT_EQ(found.routes[1].transport, rsaapi_wire::RouteTransport::tls);
    EXPECT_EQ(found.routes[1].line, 4u);
    EXPECT_EQ(found.routes[1].timeoutSeconds, 3);
    EXPECT_EQ(found.routes[2].address, "/run/first.sock") << "a line given again is kept";
    EXPECT_EQ(found.routes[2].line, 6u);
    EXPECT_EQ(found.routes[2].timeoutSeconds, 0);
    const auto other = findRoutes(path, 3000, 1);
    ASSERT_EQ(other.status, RoutesStatus::found);
    ASSERT_EQ(other.routes.size(), 1u);
    EXPECT_EQ(other.routes[0].line, 3u);
}

TEST_F(RoutesFile, EachLookupReadsTheFileAnew)
{
    replaceFile(path, "3000.0 unix:/run/old.sock\n");
    EXPECT_EQ(findRoutes(path, 3000, 0).routes.at(0).address, "/run/old.sock");
    replaceFile(path, "3000.0 unix:/run/new.sock timeout=2\n");
    const auto changed = findRoutes(path, 3000, 0);
    EXPECT_EQ(changed.routes.at(0).address, "/run/new.sock");
    EXPECT_EQ(changed.routes.at(0).timeoutSeconds, 2);
    replaceFile(path, "# key server gone\n");
    EXPECT_EQ(findRoutes(path, 3000, 0).status, RoutesStatus::noRoute);
    // The route asked for is good and stands before the broken line. The lookup must still fail,
    // which shows that the file is judged as a whole and not just up to the first match.
    replaceFile(path, "3000.0 unix:/run/new.sock timeout=2\nbroken\n");
    const auto broken = findRoutes(path, 3000, 0);
    EXPECT_EQ(broken.status, RoutesStatus::malformed);
    EXPECT_EQ(broken.badLine, 2u);
}

TEST_F(RoutesFile, MissingFileOrFolder)
{
    // Nothing has been written yet, so the file is absent while its folder is there. The next line
    // asks for a file whose folder is absent too.
    EXPECT_EQ(findRoutes(path, 3000, 0).status, RoutesStatus::missing);
    EXPECT_EQ(findRoutes(scratch.file("no-folder/routes"), 3000, 0).status, RoutesStatus::missing);
    replaceFile(path, "3000.0 unix:/a\n");
    // Here the system reports ENOTDIR and not ENOENT, as a component of the path is a plain file.
    // Both count as missing.
    EXPECT_EQ(findRoutes(path + "/routes", 3000, 0).status, RoutesStatus::missing)
        << "a path through a file";
}

TEST_F(RoutesFile, FolderOrOversizedFileIsUnreadable)
{
    EXPECT_EQ(findRoutes(scratch.path(), 3000, 0).status, RoutesStatus::unreadable);
    // The route line takes 15 bytes, so the file is 15 bytes over the bound. Its first line is a
    // good route, but an oversized file isn't read in part.
    replaceFile(path, "3000.0 unix:/a\n" + std::string(rsaapi_wire::kMaxRoutesFileBytes, '#'));
    EXPECT_EQ(findRoutes(path, 3000, 0).status, RoutesStatus::unreadable);
}

// A FIFO, or a device, never holds the lookup: it is found not to be a regular file at once. A
// lookup that waited for a writer ends only when endsWithin brings one, and fails.
TEST_F(RoutesFile, FifoOrDeviceIsUnreadableWithoutWaiting)
{
    ASSERT_TRUE(rsaapi_test::makeFifo(path));
    // Declared outside the lambda so that the result can be examined after endsWithin returns.
    rsaapi_wire::RouteLookup lookup;
    EXPECT_TRUE(rsaapi_test::endsWithin([&] { lookup = findRoutes(path, 3000, 0); }, path,
                                        std::chrono::seconds(10)))
        << "the lookup waited for somebody to write to the FIFO";
    EXPECT_EQ(lookup.status, RoutesStatus::unreadable);
    ASSERT_NE(lookup.reason, nullptr);
    EXPECT_STREQ(lookup.reason, "is not a regular file");

    const auto device = findRoutes("/dev/null", 3000, 0);
    EXPECT_EQ(device.status, RoutesStatus::unreadable) << "an empty file would have no routes";
}

// The lookup as another user would make it: root reads files whatever their mode, so as root the
// lookup runs in a child that has dropped to the unprivileged uid and gid 65534. The child hands
// its result back through a pipe, not its exit status, which valgrind replaces with its own when
// it finds the blocks the child leaves behind at _exit.
RoutesStatus lookUpAsAnUnprivilegedUser(const std::string& path)
{
    // A process that isn't root is already subject to file modes and can make the lookup itself.
    if (::geteuid() != 0) {
        return findRoutes(path, 3000, 0).status;
    }
    int channel[2];
    if (::pipe(channel) != 0) {
        ADD_FAILURE() << "no pipe";
        // Differs from the unreadable that the caller expects. The failure is already recorded, so
        // the value just has to be something to return.
        return RoutesStatus::found;
    }
    // Has to be read before the fork: in the child, getpid gives the child's own id.
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        rsaapi_test::dieWithParent(parent);
        ::close(channel[0]);
        // Sent as it is when the change of user fails, so that the parent can tell this from a
        // lookup's result.
        unsigned char result = 255;
        // The group goes first. Once the uid is no longer root's, the process may not change its
        // gid any more.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            // The change of user cleared the parent-death request.
            rsaapi_test::dieWithParent(parent);
            result = static_cast<unsigned char>(findRoutes(path, 3000, 0).status);
        }
        // One byte carries the status, so the write can't be split. The _exit after it skips the
        // exit handlers and static destructors that the child copied from the test program.
        const ssize_t written = ::write(channel[1], &result, 1);
        ::_exit(written == 1 ? 0 : 1);
    }
    ::close(channel[1]);
    // Stands for no answer. It differs from 255, so a lookup that never reported isn't also blamed
    // on the change of user.
    unsigned char result = 254;
    pollfd readable{channel[0], POLLIN, 0};
    // A child that dies without writing is noticed at once and not after the 10 seconds: with the
    // parent's own write end closed above, the pipe reports end of file and read returns 0. A
    // child that hangs is killed, so that waitpid below doesn't wait for it without end.
    if (::poll(&readable, 1, 10000) <= 0 || ::read(channel[0], &result, 1) != 1) {
        ADD_FAILURE() << "the lookup did not end within 10 seconds";
        ::kill(child, SIGKILL);
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_NE(result, 255) << "could not drop to uid 65534";
    return static_cast<RoutesStatus>(result);
}

TEST_F(RoutesFile, FileWithoutReadPermissionIsUnreadable)
{
    replaceFile(path, "3000.0 unix:/a\n");
    // Write permission alone: the file refuses reading even to its owner, which is the case when
    // the tests don't run as root.
    ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
    // Other users need search permission on the folder to reach the file. Without it the lookup
    // could fail because of the folder, and the file's own mode would go untested.
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0711), 0);
    EXPECT_EQ(lookUpAsAnUnprivilegedUser(path), RoutesStatus::unreadable);
}

// An unset variable and an empty one mean different things: unset gives the default path, empty
// gives no path at all. The variable belongs to the process and is left empty when this test ends.
TEST(RoutesPath, FromTheEnvironmentWithTheDefaultAndSwitchedOff)
{
    std::string path;
    ASSERT_EQ(::unsetenv(rsaapi_wire::kRoutesVariable), 0);
    EXPECT_TRUE(rsaapi_wire::routesPath(path));
    EXPECT_EQ(path, "/etc/rsaapi/routes");
    ASSERT_EQ(::setenv(rsaapi_wire::kRoutesVariable, "/srv/routes", 1), 0);
    EXPECT_TRUE(rsaapi_wire::routesPath(path));
    EXPECT_EQ(path, "/srv/routes");
    ASSERT_EQ(::setenv(rsaapi_wire::kRoutesVariable, "", 1), 0);
    // Just the return value is checked here. The string still held "/srv/routes" before the call,
    // so a caller has to go by the result and not by whether the path is empty.
    EXPECT_FALSE(rsaapi_wire::routesPath(path));
}

}  // namespace
