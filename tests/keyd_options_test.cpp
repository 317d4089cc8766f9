// The key server's command line and its access decision.
#include "access.h"
#include "options.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

using rsakeyd::ParsedOptions;

// Feeds command lines to rsakeyd's option parser inside the test process and puts peers before its
// access policies, with no server started. parse() adds the program name, builds an argv and
// returns an outcome (run, check, exitSuccess or misuse) with the options or a text; sockets
// handed over by a service manager are passed as counts and default to none. Most option tests
// walk a table in which each row holds the arguments and either the expected values or words the
// misuse text must contain. The access tests build a policy from allow lists and compare its
// decision row by row, and one reads real credentials from a socket pair.
ParsedOptions parse(std::vector<std::string> arguments,
                    const rsakeyd::HandedListeners& handed = rsakeyd::HandedListeners())
{
    // The parser is given a program name in front, as main would have it, so the tests list just
    // the options.
    arguments.insert(arguments.begin(), "rsakeyd");
    // The pointers borrow the strings' buffers, so they are collected after the insert above,
    // which may move the strings. Unlike main's argv this one has no closing null pointer: the
    // parser has to go by the count.
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    return rsakeyd::parseOptions(static_cast<int>(argv.size()), argv.data(), handed);
}

// `first`, then `more`.
std::vector<std::string> with(std::vector<std::string> first, const std::vector<std::string>& more)
{
    // `first` is a copy, so a shared list such as tlsFiles can be used in many rows without
    // growing.
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// The defaults are the values rsakeyd(8) and --help give an operator, written out here: a change
// of one is a change of what the manual promises.
TEST(KeydOptions, MinimalCommandLineTakesTheDefaults)
{
    const ParsedOptions parsed = parse({"--key", "/k.pem", "--listen", "unix:/run/x/keyd.sock"});
    ASSERT_EQ(parsed.outcome, ParsedOptions::Outcome::run) << parsed.text;
    EXPECT_EQ(parsed.options.keyFile, "/k.pem");
    // The unix: prefix is taken off; what is kept is the bare path.
    EXPECT_EQ(parsed.options.socketPath, "/run/x/keyd.sock");
    EXPECT_EQ(parsed.options.socketMode, 0660u);
    EXPECT_EQ(parsed.options.maxConnections, 512);
    EXPECT_EQ(parsed.options.requestTimeoutSeconds, 5);
    EXPECT_EQ(parsed.options.startups.begin, 128);
    EXPECT_EQ(parsed.options.startups.rate, 30);
    EXPECT_EQ(parsed.options.startups.full, 256);
    EXPECT_EQ(parsed.options.startups.perSource, 64);
    // One TLS thread a core, at most 4.
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    // hardware_concurrency() may return 0 when the number is unknown, and the inner max turns that
    // into 1. So 0 gives 1 thread, 2 cores give 2, and 16 cores give 4.
    EXPECT_EQ(parsed.options.tlsThreads, std::min(std::max(cores, 1), 4));
    EXPECT_TRUE(parsed.options.allowUids.empty()) << "nobody is allowed by default";
    EXPECT_TRUE(parsed.options.allowGids.empty());
    EXPECT_TRUE(parsed.options.tlsListens.empty());
    EXPECT_TRUE(parsed.options.allowSubjects.empty());
}

TEST(KeydOptions, HelpGivesTheDefaultsOfTheManual)
{
    // The phrases carry the numbers themselves, so changing a default without its help text, or
    // the other way round, fails here or in the test above.
    const ParsedOptions help = parse({"--help"});
    ASSERT_EQ(help.outcome, ParsedOptions::Outcome::exitSuccess);
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    // The last phrase depends on the machine: with 16 cores the help has to say "here 4)", with 2
    // cores "here 2)".
    for (const std::string& phrase :
         {std::string("0660 (owner and group may connect, the default)"),
          std::string("handshake, each (default 512)"), std::string("(default 128:30:256)"),
          std::string("IPv6 /64 (default 64)"), std::string("cut (default 5)"),
          "(default: one a core, at most 4; here " +
              std::to_string(std::min(std::max(cores, 1), 4)) + ")"}) {
        EXPECT_NE(help.text.find(phrase), std::string::npos) << phrase << "\n" << help.text;
    }
}

TEST(KeydOptions, AllowListsTakeNumbersAndNamesAndRepeat)
{
    const ParsedOptions parsed =
        parse({"--key", "k", "--listen", "unix:/s", "--allow-uid", "1000", "--allow-uid", "root",
               "--allow-gid", "0", "--allow-gid", "4242", "--socket-mode", "0600",
               "--max-connections", "300", "--request-timeout", "2"});
    ASSERT_EQ(parsed.outcome, ParsedOptions::Outcome::run) << parsed.text;
    // Values keep the order they were given in, and a name is looked up and stored as its number:
    // "1000" and then "root" become 1000 and 0.
    EXPECT_EQ(parsed.options.allowUids, (std::vector<uid_t>{1000, 0}));
    EXPECT_EQ(parsed.options.allowGids, (std::vector<gid_t>{0, 4242}));
    // The mode is read as octal, so the text "0600" becomes 384 in decimal, not 600.
    EXPECT_EQ(parsed.options.socketMode, 0600u);
    EXPECT_EQ(parsed.options.maxConnections, 300);
    EXPECT_EQ(parsed.options.requestTimeoutSeconds, 2);
}

TEST(KeydOptions, TlsListenersAloneOrBesideTheUnixSocket)
{
    const std::vector<std::string> files = {"--tls-cert", "/s.pem",   "--tls-key",
                                            "/s.key",     "--tls-ca", "/ca.pem"};
    std::vector<std::string> alone = {"--key", "k", "--listen", "tls:127.0.0.1:4433"};
    alone.insert(alone.end(), files.begin(), files.end());
    const ParsedOptions tlsOnly = parse(alone);
    ASSERT_EQ(tlsOnly.outcome, ParsedOptions::Outcome::run) << tlsOnly.text;
    // An empty path is how the options say that no Unix socket was asked for.
    EXPECT_TRUE(tlsOnly.options.socketPath.empty());
    ASSERT_EQ(tlsOnly.options.tlsListens.size(), 1u);
    EXPECT_EQ(tlsOnly.options.tlsListens[0].host, "127.0.0.1");
    EXPECT_EQ(tlsOnly.options.tlsListens[0].port, 4433);
    EXPECT_EQ(tlsOnly.options.tlsCertFile, "/s.pem");
    EXPECT_EQ(tlsOnly.options.tlsKeyFile, "/s.key");
    EXPECT_EQ(tlsOnly.options.tlsCaFile, "/ca.pem");
    EXPECT_TRUE(tlsOnly.options.allowSubjects.empty());

    // --listen may be repeated with both kinds mixed, and --allow-uid is accepted here because
    // there is a Unix socket for it to apply to.
    std::vector<std::string> both = {"--key",           "k",
                                     "--listen",        "unix:/run/x/keyd.sock",
                                     "--listen",        "tls:[::]:0",
                                     "--listen",        "tls:0.0.0.0:4433",
                                     "--allow-uid",     "1000",
                                     "--allow-subject", "CN=app1",
                                     "--allow-subject", "subject=CN=app2,O=Example"};
    both.insert(both.end(), files.begin(), files.end());
    const ParsedOptions sideBySide = parse(both);
    ASSERT_EQ(sideBySide.outcome, ParsedOptions::Outcome::run) << sideBySide.text;
    EXPECT_EQ(sideBySide.options.socketPath, "/run/x/keyd.sock");
    ASSERT_EQ(sideBySide.options.tlsListens.size(), 2u);
    // The brackets that separate an IPv6 address from its port are not part of the host: "[::]:0"
    // gives "::" and port 0.
    EXPECT_EQ(sideBySide.options.tlsListens[0].host, "::");
    EXPECT_EQ(sideBySide.options.tlsListens[0].kind, rsaapi_wire::HostKind::ipv6);
    EXPECT_EQ(sideBySide.options.tlsListens[0].port, 0) << "any free port";
    // Each --allow-subject is one subject, commas included; the second value is not split into a
    // name and an organization.
    EXPECT_EQ(sideBySide.options.allowSubjects,
              (std::vector<std::string>{"CN=app1", "CN=app2,O=Example"}))
        << "the subject= that openssl prints before it is left out";
}

TEST(KeydOptions, MisusesAreOneLineAndNameTheProblem)
{
    // A command line that is valid by itself, so that a row adding one bad option to it fails for
    // that option and not for a required one left out.
    const std::vector<std::string> base = {"--key", "k", "--listen", "unix:/s"};
    // A whole TLS command line with one more option.
    const auto tls = [](const std::string& option, const std::string& value) {
        return std::vector<std::string>{"--key",      "k", "--listen",  "tls:127.0.0.1:1",
                                        "--tls-cert", "c", "--tls-key", "k",
                                        "--tls-ca",   "a", option,      value};
    };
    struct Case {
        std::vector<std::string> arguments;
        const char* words;
    };
    // On Linux a Unix socket address has room for 108 bytes with the closing null, so a path of
    // 108 characters is the shortest that no longer fits.
    const std::string longPath(108, 'p');
    // Several rows sit right at a limit: port 65536 is one past the largest, RATE 101 one past a
    // full percentage, and 4294967295 is the uid value of -1, which system calls use for "no
    // change". The three refused socket modes all give permissions to others. In "tls:::1:4433"
    // nothing tells where the address ends and the port begins, hence the call for brackets.
    const Case cases[] = {
        {{"--listen", "unix:/s"}, "--key"},
        {{"--key", "k"}, "--listen"},
        {{"--key", "k", "--listen", "tcp:127.0.0.1:1"}, "unix:PATH"},
        {{"--key", "k", "--listen", "unix:"}, "empty"},
        {{"--key", "k", "--listen", "unix:" + longPath}, "longer than"},
        {{"--key", "k", "--listen", "unix:rel.sock"}, "'rel.sock' is relative"},
        {{"--key", "k", "--listen", "unix:./run/keyd.sock"}, "is relative"},
        {{"--socket-mode", "0666"}, "0666"},
        {{"--socket-mode", "0644"}, "0644"},
        {{"--socket-mode", "777"}, "777"},
        {{"--allow-uid", "no-such-user-here"}, "no-such-user-here"},
        {{"--allow-gid", "no-such-group-here"}, "no-such-group-here"},
        {{"--allow-uid", "4294967295"}, "4294967295"},
        {{"--max-connections", "0"}, "--max-connections"},
        {{"--request-timeout", "0"}, "--request-timeout"},
        {{"--request-timeout", "soon"}, "--request-timeout"},
        {{"--frobnicate"}, "--frobnicate"},
        {{"--key", "k", "--listen", "unix:/s", "--listen", "unix:/other"},
         "more than one unix:PATH"},
        {{"--key", "k", "--listen", "unix:/s", "--listen", "tls:127.0.0.1:4433"},
         "needs --tls-cert, --tls-key and --tls-ca"},
        {{"--key", "k", "--listen", "tls:127.0.0.1:4433", "--tls-cert", "c", "--tls-key", "k"},
         "--tls-ca"},
        {{"--tls-cert", "c"}, "need a --listen tls:ADDRESS:PORT"},
        {{"--allow-subject", "CN=app1"}, "need a --listen tls:ADDRESS:PORT"},
        {{"--key", "k", "--listen", "tls:127.0.0.1:1", "--tls-cert", "c", "--tls-key", "k",
          "--tls-ca", "a", "--allow-uid", "0"},
         "need a --listen unix:PATH"},
        {{"--key", "k", "--listen", "tls:keyd.example.org:4433"}, "must be an IP address"},
        {{"--key", "k", "--listen", "tls:127.0.0.1"}, "HOST:PORT"},
        {{"--key", "k", "--listen", "tls:127.0.0.1:65536"}, "port"},
        {{"--key", "k", "--listen", "tls:::1:4433"}, "brackets"},
        {{"--key", "k", "--listen", "tls:127.0.0.1:4433", "--listen", "tls:127.0.0.1:4433"},
         "given twice"},
        {{"--key", "k", "--listen", "tcp:127.0.0.1:4433"}, "tls:ADDRESS:PORT"},
        {{"--max-startups", "10:30:100"}, "need a --listen tls:ADDRESS:PORT"},
        {{"--per-source-max-startups", "8"}, "need a --listen tls:ADDRESS:PORT"},
        {tls("--max-startups", "0"), "START must be at least 1"},
        {tls("--max-startups", "10:30"), "neither START:RATE:FULL nor N"},
        {tls("--max-startups", "10:30:100:5"), "neither START:RATE:FULL nor N"},
        {tls("--max-startups", "20:30:10"), "FULL at least START"},
        {tls("--max-startups", "10:0:20"), "RATE must be at least 1"},
        {tls("--max-startups", "10:101:20"), "RATE a percentage"},
        {tls("--max-startups", "ten:30:20"), "must be numbers"},
        {tls("--max-startups", "10:30:99999"), "must be numbers up to 16384"},
        {tls("--per-source-max-startups", "0"), "--per-source-max-startups"},
        {{"--allow-subject", ""}, "--allow-subject"},
        {{"--allow-subject", "subject="}, "empty"},
        {{"--allow-subject", "CN=a\nb"}, "control character"},
    };
    for (const Case& each : cases) {
        std::vector<std::string> arguments = each.arguments;
        // A row that begins with --key or --listen stands for a whole command line and is used as
        // it is; the others are put behind the base. So {"--tls-cert", "c"} is parsed as --key k
        // --listen unix:/s --tls-cert c and fails for want of a TLS listener. A new row has to
        // begin with the right option to get the treatment it needs. The check for an empty row
        // comes first, since arguments[0] needs an element.
        if (arguments.empty() || (arguments[0] != "--key" && arguments[0] != "--listen")) {
            arguments.insert(arguments.begin(), base.begin(), base.end());
        }
        SCOPED_TRACE(each.words);
        const ParsedOptions parsed = parse(arguments);
        EXPECT_EQ(parsed.outcome, ParsedOptions::Outcome::misuse);
        // rfind with position 0 matches at the start of the text alone, so this checks a prefix.
        EXPECT_EQ(parsed.text.rfind("rsakeyd: ", 0), 0u) << parsed.text;
        EXPECT_NE(parsed.text.find(each.words), std::string::npos) << parsed.text;
        // The text has no line break, not even at its end. For the subject "CN=a\nb" this also
        // means that the message must not repeat the refused value as it came.
        EXPECT_EQ(parsed.text.find('\n'), std::string::npos) << parsed.text;
    }
}

TEST(KeydOptions, StartupLimitsTakeStartRateFullOrOneNumberAndDefaultSafely)
{
    // The expected limits are written in the order begin, rate, full, perSource.
    struct Case {
        std::vector<std::string> more;
        rsakeyd::StartupLimits expected;
    };
    const std::vector<std::string> base = {"--key",      "k", "--listen",  "tls:127.0.0.1:1",
                                           "--tls-cert", "c", "--tls-key", "k",
                                           "--tls-ca",   "a"};
    // rsakeyd(8): "default 128:30:256", and of one source "default 64".
    const rsakeyd::StartupLimits defaults{128, 30, 256, 64};
    // A single number N stands for N:100:N, so "20" gives begin 20, rate 100 and full 20. The
    // limit for one source is an option of its own: it stays 64 unless given, and giving it leaves
    // the other three at their defaults. 16384 is the largest value taken, and 5:100:5 shows that
    // FULL may equal START.
    const Case cases[] = {
        {{}, defaults},
        {{"--max-startups", "10:30:100"}, {10, 30, 100, 64}},
        {{"--max-startups", "20"}, {20, 100, 20, 64}},
        {{"--max-startups", "5:100:5", "--per-source-max-startups", "2"}, {5, 100, 5, 2}},
        {{"--per-source-max-startups", "16384"}, {128, 30, 256, 16384}},
    };
    for (const Case& each : cases) {
        std::vector<std::string> arguments = base;
        arguments.insert(arguments.end(), each.more.begin(), each.more.end());
        SCOPED_TRACE(testing::PrintToString(each.more));
        const ParsedOptions parsed = parse(arguments);
        ASSERT_EQ(parsed.outcome, ParsedOptions::Outcome::run) << parsed.text;
        EXPECT_EQ(parsed.options.startups.begin, each.expected.begin);
        EXPECT_EQ(parsed.options.startups.rate, each.expected.rate);
        EXPECT_EQ(parsed.options.startups.full, each.expected.full);
        EXPECT_EQ(parsed.options.startups.perSource, each.expected.perSource);
    }
    // By default one source cannot hold enough to bring early refusal upon the others.
    const rsakeyd::StartupLimits parsedDefaults = parse(base).options.startups;
    // With the defaults this is 64 < 128 < 256. The order is demanded of the defaults alone; the
    // row "20" above has a source limit of 64, well over its begin of 20.
    EXPECT_LT(parsedDefaults.perSource, parsedDefaults.begin);
    EXPECT_LT(parsedDefaults.begin, parsedDefaults.full);
}

TEST(KeydOptions, HelpDescribesEveryOptionAndVersionNamesIt)
{
    const ParsedOptions help = parse({"--help"});
    ASSERT_EQ(help.outcome, ParsedOptions::Outcome::exitSuccess);
    // Besides options the list holds signals and phrases an operator relies on, such as the one
    // saying that root has to be listed like anybody else.
    for (const char* option : {"--key",
                               "--listen",
                               "--allow-uid",
                               "--allow-gid",
                               "--socket-mode",
                               "--max-connections",
                               "--request-timeout",
                               "--version",
                               "SIGHUP",
                               "SIGTERM",
                               "root is not implied",
                               "tls:ADDRESS:PORT",
                               "--tls-cert",
                               "--tls-key",
                               "--tls-ca",
                               "--allow-subject",
                               "RFC2253",
                               "--max-startups",
                               "--per-source-max-startups",
                               "--check",
                               "last reload refused"}) {
        EXPECT_NE(help.text.find(option), std::string::npos) << option;
    }
    const ParsedOptions version = parse({"--version"});
    ASSERT_EQ(version.outcome, ParsedOptions::Outcome::exitSuccess);
    // A space follows the name here, whereas a misuse text begins with "rsakeyd: ".
    EXPECT_EQ(version.text.rfind("rsakeyd ", 0), 0u) << version.text;
}

TEST(KeydAccess, AllowsListedUidsAndPrimaryOrSupplementaryGidsAndRootIsNotImplied)
{
    // allowed and allowingGroup are separate because a peer can be let in by its uid or primary
    // gid, and then no supplementary group is named.
    struct Case {
        std::vector<uid_t> uids;
        std::vector<gid_t> gids;
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;  // supplementary
        bool allowed;
        int allowingGroup;  // the supplementary group named as allowing, or -1
    };
    // Uids and gids are compared with their own list only, which the rows test by using the same
    // number on both sides: uid 1001 with gid 1000 is not let in by a listed uid 1000. In the row
    // with groups 7, 8 and 51 the match comes last, so the whole list has to be searched.
    const Case cases[] = {
        {{}, {}, 0, 0, {}, false, -1},  // nobody by default, root included
        {{}, {}, 1000, 1000, {50}, false, -1},
        {{1000}, {}, 1000, 50, {}, true, -1},
        {{1000}, {}, 0, 0, {}, false, -1},         // root is not implied
        {{1000}, {}, 1001, 1000, {}, false, -1},   // a gid equal to a listed uid is not a uid
        {{1000}, {}, 1001, 5, {1000}, false, -1},  // nor is a supplementary group
        {{}, {50}, 2000, 50, {}, true, -1},
        {{}, {50}, 50, 2000, {}, false, -1},  // a uid equal to a listed gid is not a gid
        {{0}, {}, 0, 0, {}, true, -1},
        {{1000, 1001}, {60, 61}, 3000, 61, {}, true, -1},
        {{1000, 1001}, {60, 61}, 3000, 62, {}, false, -1},
        // Supplementary groups count as file permissions count them.
        {{}, {50}, 2000, 2000, {50}, true, 50},
        {{}, {50, 51}, 2000, 2000, {7, 8, 51}, true, 51},
        {{}, {50}, 2000, 2000, {7, 8, 9}, false, -1},
        {{}, {50}, 2000, 50, {50}, true, 50},
    };
    for (const Case& each : cases) {
        const rsakeyd::AccessPolicy policy(each.uids, each.gids);
        rsakeyd::PeerCredentials peer;
        // The pid is the same in every row, as no expected decision depends on it.
        peer.pid = 42;
        peer.uid = each.uid;
        peer.gid = each.gid;
        peer.groups = each.groups;
        SCOPED_TRACE("uid " + std::to_string(each.uid) + " gid " + std::to_string(each.gid));
        EXPECT_EQ(policy.allows(peer), each.allowed);
        // Nobody is allowed only when both lists are empty; one entry in either is enough to
        // change the answer.
        EXPECT_EQ(policy.allowsNobody(), each.uids.empty() && each.gids.empty());
        // The result is a null pointer when no supplementary group matches, written as -1 in the
        // table. A group is named even where the primary gid would do: gid 50 with groups {50}
        // gives 50, while gid 50 with no groups gives -1.
        const gid_t* allowing = policy.allowingSupplementaryGroup(peer);
        EXPECT_EQ(allowing == nullptr ? -1 : static_cast<int>(*allowing), each.allowingGroup);
    }
}

// This machine's kernel (Linux 4.13 and later) gives a connection's supplementary groups, and
// the credentials read from a socket are the connecting process's, its groups included.
TEST(KeydAccess, CredentialsOfAUnixPeerCarryItsSupplementaryGroups)
{
    // Without this support from the kernel the comparison of groups at the end would have nothing
    // to go by, so the test stops here.
    ASSERT_TRUE(rsakeyd::kernelGivesPeerGroups());
    // Both ends of the pair are made by this process, so the peer seen from either end is the
    // process itself and its own ids are the expected values.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    rsakeyd::PeerCredentials peer;
    // The result is kept and asserted after both ends are closed; an assertion that failed before
    // that would leave the test with the descriptors open.
    const bool read = rsakeyd::readPeerCredentials(pair[0], peer);
    ::close(pair[0]);
    ::close(pair[1]);
    ASSERT_TRUE(read);
    EXPECT_EQ(peer.pid, ::getpid());
    EXPECT_EQ(peer.uid, ::geteuid());
    EXPECT_EQ(peer.gid, ::getegid());
    // With a size of 0 getgroups writes nothing and returns the number of groups, which sizes the
    // vector for the second call. A process with no groups gets 0 both times.
    const int count = ::getgroups(0, nullptr);
    ASSERT_GE(count, 0);
    std::vector<gid_t> own(static_cast<std::size_t>(count));
    ASSERT_EQ(::getgroups(count, own.data()), count);
    // Both lists are sorted because the order of the groups carries no meaning and may differ
    // between the two sources.
    std::sort(own.begin(), own.end());
    std::vector<gid_t> given = peer.groups;
    std::sort(given.begin(), given.end());
    EXPECT_EQ(given, own);
}

TEST(KeydAccess, SubjectsAllowWholeSubjectsOrSingleCommonNames)
{
    // Two kinds of entry behave differently. "CN=app1", a lone common name, also admits longer
    // subjects with that one name; the other three have further parts or an escaped comma and
    // match as whole subjects. The doubled backslash is C++ spelling: the entry itself reads
    // CN=a\,b,O=Example.
    const rsakeyd::SubjectPolicy policy(
        {"CN=app1", "CN=app2,OU=billing,O=Example", "CN=a\\,b,O=Example", "CN=app3+UID=7"});
    struct Case {
        rsakeyd::CertificateIdentity peer;
        bool allowed;
    };
    // Each peer has its subject text and the common names taken from it, unescaped: "CN=a\,b" goes
    // with the name "a,b". A certificate with two names, app1 and app9, is refused although
    // CN=app1 is listed, so adding a second name does not gain access. A peer with an empty
    // subject and an empty name is refused as well.
    const Case cases[] = {
        {{"CN=app1,OU=billing,O=Example", {"app1"}}, true},  // by its common name
        {{"CN=app1", {"app1"}}, true},
        {{"CN=app1,CN=app9,O=Example", {"app1", "app9"}}, false},  // two names: whole subject only
        {{"CN=APP1,O=Example", {"APP1"}}, false},                  // exact, case included
        {{"CN=app10,O=Example", {"app10"}}, false},
        {{"CN=app2,OU=billing,O=Example", {"app2"}}, true},  // by its whole subject
        {{"CN=app2,OU=sales,O=Example", {"app2"}}, false},
        {{"CN=app2,OU=billing,O=Example,C=DE", {"app2"}}, false},
        {{"CN=a\\,b,O=Example", {"a,b"}}, true},  // a comma in a name: the whole subject
        {{"CN=a\\,b,O=Other", {"a,b"}}, false},
        {{"CN=app3+UID=7", {"app3"}}, true},
        {{"CN=app3,O=Example", {"app3"}}, false},
        {{"O=Example", {}}, false},
        {{"", {""}}, false},
    };
    for (const Case& each : cases) {
        EXPECT_EQ(policy.allows(each.peer), each.allowed) << each.peer.subject;
    }
    EXPECT_FALSE(policy.allowsEveryCertificate());

    // With no subjects listed every certificate is accepted, the reverse of AccessPolicy, where
    // empty lists allow nobody. Code that builds a SubjectPolicy must not take an empty list for a
    // closed door.
    const rsakeyd::SubjectPolicy everyone;
    EXPECT_TRUE(everyone.allowsEveryCertificate());
    EXPECT_TRUE(everyone.allows({"CN=anyone", {"anyone"}}));
}

// Sockets a service manager hands over stand for the --listen options of their kind: a Unix one
// for unix:PATH (with its allow lists), a TCP one for tls:ADDRESS:PORT (with its TLS files).
TEST(KeydOptions, HandedOverSocketsStandForListenOptionsOfTheirKind)
{
    // handed holds the number of Unix sockets first and of TCP sockets second: {1, 2} is one Unix
    // socket and two TCP ones.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        rsakeyd::HandedListeners handed;
        const char* words;  // in the misuse; none when it runs
    };
    const std::vector<std::string> tlsFiles = {"--tls-cert", "c",        "--tls-key",
                                               "k",          "--tls-ca", "a"};
    // Handed sockets and --listen options count together against the limits. One Unix socket
    // handed over beside a unix:PATH makes two, and kMaxTlsListeners TCP sockets beside one tls:
    // address are one too many. The options that belong to a kind of listener are tied to it in
    // the same way: allow lists need a Unix socket and TLS files a TCP one, from either source.
    const Case cases[] = {
        {"a Unix socket with its allow list", {"--key", "k", "--allow-uid", "0"}, {1, 0}, nullptr},
        {"a TCP socket with the TLS files", with({"--key", "k"}, tlsFiles), {0, 1}, nullptr},
        {"both, and a TLS address given too",
         with({"--key", "k", "--allow-gid", "0", "--listen", "tls:127.0.0.1:0"}, tlsFiles),
         {1, 2},
         nullptr},
        {"nothing handed and no --listen", {"--key", "k"}, {0, 0}, "--listen is required"},
        {"a Unix socket beside --listen unix:PATH",
         {"--key", "k", "--listen", "unix:/run/x/keyd.sock"},
         {1, 0},
         "more than one Unix socket"},
        {"two Unix sockets", {"--key", "k"}, {2, 0}, "more than one Unix socket"},
        {"--socket-mode for the manager's socket",
         {"--key", "k", "--socket-mode", "0600"},
         {1, 0},
         "SocketMode="},
        {"a TCP socket without the TLS files",
         {"--key", "k"},
         {0, 1},
         "the TCP socket handed over needs --tls-cert, --tls-key and --tls-ca"},
        {"allow lists with only a TCP socket",
         with({"--key", "k", "--allow-uid", "0"}, tlsFiles),
         {0, 1},
         "need a --listen unix:PATH"},
        {"TLS files with only a Unix socket",
         with({"--key", "k"}, tlsFiles),
         {1, 0},
         "need a --listen tls:ADDRESS:PORT"},
        {"more TLS addresses than allowed",
         with({"--key", "k", "--listen", "tls:127.0.0.1:0"}, tlsFiles),
         {0, rsakeyd::kMaxTlsListeners},
         "more than 8 TLS addresses"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const ParsedOptions parsed = parse(each.arguments, each.handed);
        if (each.words == nullptr) {
            EXPECT_EQ(parsed.outcome, ParsedOptions::Outcome::run) << parsed.text;
            // No row that runs gives a unix:PATH, so the path stays empty even where a Unix socket
            // was handed over: the parser does not invent a name for it.
            EXPECT_TRUE(parsed.options.socketPath.empty());
        } else {
            EXPECT_EQ(parsed.outcome, ParsedOptions::Outcome::misuse);
            EXPECT_NE(parsed.text.find(each.words), std::string::npos) << parsed.text;
        }
    }
}

// --check takes the options of a start; the sockets are the service manager's, so it needs no
// --listen and takes the options of a listener alone (those of the unit's ExecReload=), while what
// no start takes stays a misuse. The sockets handed over are not counted.
TEST(KeydOptions, CheckTakesTheOptionsOfAStartWithoutItsSockets)
{
    // A null words means that the outcome has to be check. The row without --check is there for
    // contrast: the same lack of a key is accepted in a check and refused in a start.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* words;  // in the misuse; none when it is a check
    };
    const std::vector<std::string> tlsFiles = {"--tls-cert", "c",        "--tls-key",
                                               "k",          "--tls-ca", "a"};
    // --check may stand first or last. What is relaxed is the need for sockets and for a key;
    // options still have to agree with each other, so one TLS file calls for the other two,
    // startup limits call for all three, and a socket mode needs a unix:PATH on the line.
    const Case cases[] = {
        {"the key alone", {"--check", "--key", "k"}, nullptr},
        {"allow lists alone",
         {"--check", "--key", "k", "--allow-gid", "0", "--allow-uid", "0"},
         nullptr},
        {"TLS files alone", with({"--check", "--key", "k", "--allow-subject", "CN=a"}, tlsFiles),
         nullptr},
        {"a whole start",
         with({"--key", "k", "--listen", "unix:/s", "--listen", "tls:127.0.0.1:1", "--socket-mode",
               "0600", "--check"},
              tlsFiles),
         nullptr},
        {"no key: all but the key", {"--check", "--allow-gid", "0"}, nullptr},
        {"no key for a start", {"--allow-gid", "0"}, "--key is required"},
        {"a socket mode without its socket",
         {"--check", "--key", "k", "--socket-mode", "0600"},
         "SocketMode="},
        {"some TLS files",
         {"--check", "--key", "k", "--tls-cert", "c"},
         "needs --tls-cert, --tls-key and --tls-ca"},
        {"startup limits without TLS files",
         {"--check", "--key", "k", "--max-startups", "8"},
         "needs --tls-cert, --tls-key and --tls-ca"},
        {"a relative socket path", {"--check", "--key", "k", "--listen", "unix:s"}, "relative"},
        {"a bad value", {"--check", "--key", "k", "--max-connections", "0"}, "--max-connections"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // Sockets a manager handed over would make some of these a misuse for a start.
        const ParsedOptions parsed = parse(each.arguments, {2, 1});
        if (each.words == nullptr) {
            EXPECT_EQ(parsed.outcome, ParsedOptions::Outcome::check) << parsed.text;
        } else {
            EXPECT_EQ(parsed.outcome, ParsedOptions::Outcome::misuse);
            EXPECT_NE(parsed.text.find(each.words), std::string::npos) << parsed.text;
            EXPECT_EQ(parsed.text.find('\n'), std::string::npos) << parsed.text;
        }
    }
    // A check fills in the options as a start does, so that the files named can then be examined;
    // the outcome alone would not show that the values came through.
    const ParsedOptions whole =
        parse(with({"--check", "--key", "/k.pem", "--allow-gid", "0"}, tlsFiles));
    ASSERT_EQ(whole.outcome, ParsedOptions::Outcome::check) << whole.text;
    EXPECT_EQ(whole.options.keyFile, "/k.pem");
    EXPECT_EQ(whole.options.allowGids, (std::vector<gid_t>{0}));
    EXPECT_EQ(whole.options.tlsCaFile, "a");
    EXPECT_TRUE(whole.options.socketPath.empty());
}

}  // namespace
