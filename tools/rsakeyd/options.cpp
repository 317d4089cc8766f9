/*
 * Turns the command line into a ParsedOptions: settings to run or check with, or a text to print
 * before exiting. CLI11 stores the simple values straight into KeydOptions, while listeners, ids,
 * subjects, the socket mode and the startup limits arrive as strings and are converted by helpers
 * once parsing has succeeded. Last come the rules across options, which also weigh the sockets a
 * service manager handed over. Helpers report a bad value by throwing a CLI::Error, and
 * parseOptions turns that into one line of text, so the caller must look at the outcome before it
 * uses the options.
 */
#include "options.h"

#include <grp.h>
#include <pwd.h>
#include <sys/un.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <thread>

#ifndef RSAKEYD_VERSION
// Stands in when the build defines no version; --version appends it to the program's name, so it
// has to be a string.
#define RSAKEYD_VERSION "unknown"
#endif

namespace rsakeyd {
namespace {

// The colon belongs to each scheme, so cutting off the scheme's length leaves just the path or
// address: "unix:/run/k.sock" gives "/run/k.sock".
constexpr const char* kUnixScheme = "unix:";
constexpr const char* kTlsScheme = "tls:";

// compare looks at no more of the text than the prefix's length, and a text shorter than the
// prefix compares unequal, so no length check is needed first.
bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// A decimal number from `text`, all of it; false when it is not one or exceeds `maximum`.
bool decimal(const std::string& text, unsigned long maximum, unsigned long& value)
{
    // strtoul alone would skip leading spaces, take a sign (wrapping "-1" to a huge number) and
    // stop quietly at the first other character. Letting only digits through rules all of that
    // out, and an empty text too.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    // strtoul sets errno on overflow but does not clear it on success, so an older error would
    // otherwise make a good number fail. `value` may have been written even when the result is
    // false; callers use it only after true.
    errno = 0;
    value = std::strtoul(text.c_str(), nullptr, 10);
    return errno == 0 && value <= maximum;
}

// (uid_t)-1 and (gid_t)-1 mean "no id" to the kernel and are never a peer's.
constexpr unsigned long kMaxId = std::numeric_limits<uid_t>::max() - 1;

// A number is taken as it stands, without asking whether such a user exists. Text that decimal
// refuses is looked up as a user name, and that includes numbers above kMaxId: with a 32-bit
// uid_t, "4294967295" is refused unless a user has that very name.
uid_t userId(const std::string& text)
{
    unsigned long value = 0;
    if (decimal(text, kMaxId, value)) {
        return static_cast<uid_t>(value);
    }
    // Options are read at start, before the server has a thread: nothing races for its buffer.
    const struct passwd* user = ::getpwnam(text.c_str());  // NOLINT(concurrency-mt-unsafe)
    if (user == nullptr) {
        throw CLI::ValidationError("--allow-uid", "no user '" + text + "'");
    }
    // The entry lies in a buffer that the next getpwnam call may overwrite, so the id is copied
    // out at once and the pointer is not kept.
    return user->pw_uid;
}

// Works as userId does, number first and then name, with the same kMaxId as the upper bound.
gid_t groupId(const std::string& text)
{
    unsigned long value = 0;
    if (decimal(text, kMaxId, value)) {
        return static_cast<gid_t>(value);
    }
    // As getpwnam above.
    const struct group* group = ::getgrnam(text.c_str());  // NOLINT(concurrency-mt-unsafe)
    if (group == nullptr) {
        throw CLI::ValidationError("--allow-gid", "no group '" + text + "'");
    }
    return group->gr_gid;
}

// Expects a value that starts with kUnixScheme, which takeListens has checked. The result is never
// empty, and takeListens relies on that to tell whether a Unix socket was already given.
std::string socketPathOf(const std::string& listen)
{
    std::string path = listen.substr(std::char_traits<char>::length(kUnixScheme));
    // Has to come before the test for '/', since front() needs at least one character.
    if (path.empty()) {
        throw CLI::ValidationError("--listen", "the socket path is empty");
    }
    // The path must fit into sun_path together with its terminating zero, hence >= and the "- 1"
    // in the message: where sun_path has 108 bytes, as on Linux, 107 pass and 108 are refused.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        throw CLI::ValidationError(
            "--listen", "the socket path is longer than " +
                            std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes");
    }
    if (path.find('\0') != std::string::npos) {
        throw CLI::ValidationError("--listen", "the socket path holds a zero byte");
    }
    // As in routes: a relative path would name another socket for every working folder.
    if (path.front() != '/') {
        throw CLI::ValidationError("--listen", "the socket path '" + path +
                                                   "' is relative: give an absolute path");
    }
    return path;
}

// Expects a value that starts with kTlsScheme and parses what follows it. A host name is refused
// even though it parses, because a listener binds to an address and looks nothing up.
rsaapi_wire::HostPort tlsAddressOf(const std::string& listen)
{
    rsaapi_wire::HostPort address;
    const char* reason = nullptr;
    // `reason` starts as null and goes into the message only on the path where the parse has
    // failed.
    if (!rsaapi_wire::parseHostPort(listen.substr(std::char_traits<char>::length(kTlsScheme)), true,
                                    address, reason)) {
        throw CLI::ValidationError("--listen", "'" + listen + "': " + reason);
    }
    if (address.kind == rsaapi_wire::HostKind::name) {
        throw CLI::ValidationError("--listen", "'" + listen +
                                                   "': the address must be an IP address "
                                                   "(0.0.0.0 or [::] for every interface)");
    }
    return address;
}

// Sorts the --listen values into the Unix socket (at most one) and the TLS addresses.
void takeListens(const std::vector<std::string>& listens, KeydOptions& options)
{
    for (const std::string& listen : listens) {
        if (startsWith(listen, kUnixScheme)) {
            // A non-empty path doubles as the mark that a unix:PATH came earlier, so even the same
            // path given twice is refused.
            if (!options.socketPath.empty()) {
                throw CLI::ValidationError("--listen", "more than one unix:PATH");
            }
            options.socketPath = socketPathOf(listen);
        } else if (startsWith(listen, kTlsScheme)) {
            const rsaapi_wire::HostPort address = tlsAddressOf(listen);
            for (const rsaapi_wire::HostPort& earlier : options.tlsListens) {
                // Port 0 asks the system for a free port, so two such listeners on one address do
                // not collide and are let through. Any other repeated pair of host and port would
                // fail later, at the second bind.
                if (earlier.host == address.host && earlier.port == address.port &&
                    address.port != 0) {
                    throw CLI::ValidationError("--listen", "'" + listen + "' given twice");
                }
            }
            // Tested before the push, so the list holds at most kMaxTlsListeners. Sockets handed
            // over are not counted here; checkCombinations adds them to the sum.
            if (options.tlsListens.size() >= static_cast<std::size_t>(kMaxTlsListeners)) {
                throw CLI::ValidationError("--listen", "more than " +
                                                           std::to_string(kMaxTlsListeners) +
                                                           " tls:ADDRESS:PORT");
            }
            options.tlsListens.push_back(address);
        } else {
            throw CLI::ValidationError(
                "--listen", "'" + listen + "' is neither unix:PATH nor tls:ADDRESS:PORT");
        }
    }
}

// A subject as the operator gave it: as `openssl x509 -noout -subject -nameopt RFC2253` prints
// it, with or without its "subject=".
std::string subjectOf(const std::string& text)
{
    // 8 is the length of "subject=". Spaces after it are dropped as well, so "subject= CN=a" and
    // "CN=a" both give "CN=a"; spaces at the end stay part of the subject.
    std::string subject = startsWith(text, "subject=") ? text.substr(8) : text;
    while (!subject.empty() && subject.front() == ' ') {
        subject.erase(subject.begin());
    }
    if (subject.empty()) {
        throw CLI::ValidationError("--allow-subject", "the subject is empty");
    }
    // The cast keeps the bytes of UTF-8 names, 0x80 and up, from counting as negative and so as
    // control characters.
    for (const char c : subject) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            throw CLI::ValidationError("--allow-subject", "the subject holds a control character");
        }
    }
    return subject;
}

// What goes together: the options of a listener only with that listener, which is a --listen
// or a socket the service manager handed over. A check (`check`) takes no sockets: any may be
// handed over at the start, so the options of a listener need none, and those that no start
// takes are refused as a start with sockets handed over would refuse them.
void checkCombinations(const KeydOptions& options, const HandedListeners& handed,
                       bool socketModeGiven, bool startupsGiven, bool check)
{
    // A start needs at least one listener from either source; a check goes on without one.
    if (!check && options.socketPath.empty() && options.tlsListens.empty() &&
        handed.unixSockets == 0 && handed.tcpSockets == 0) {
        throw CLI::ValidationError("--listen", "--listen is required (unless the service manager "
                                               "hands over the listening sockets)");
    }
    // There is one Unix socket at most over both sources: two handed over are refused, and so is
    // one handed over beside a --listen unix:PATH.
    if (handed.unixSockets > 1 || (handed.unixSockets > 0 && !options.socketPath.empty())) {
        throw CLI::ValidationError("--listen",
                                   "more than one Unix socket: the service manager hands one "
                                   "over, so give no --listen unix:PATH beside it");
    }
    // In a check without a unix:PATH, the Unix socket could only be one handed over at the start,
    // and that one takes no mode from here. So --check --socket-mode 0600 is refused unless a
    // unix:PATH is given with it.
    if ((handed.unixSockets > 0 || (check && options.socketPath.empty())) && socketModeGiven) {
        throw CLI::ValidationError("--socket-mode",
                                   "--socket-mode is for the socket of --listen unix:PATH: the "
                                   "one the service manager hands over keeps its own mode "
                                   "(SocketMode=)");
    }
    // takeListens has limited the given addresses alone; here the limit covers them and the
    // handed-over sockets together.
    if (options.tlsListens.size() + static_cast<std::size_t>(handed.tcpSockets) >
        static_cast<std::size_t>(kMaxTlsListeners)) {
        throw CLI::ValidationError("--listen", "more than " + std::to_string(kMaxTlsListeners) +
                                                   " TLS addresses, handed over and given");
    }
    // The startup limits count as TLS options too, because they govern TLS handshakes only.
    const bool tlsOptions = !options.tlsCertFile.empty() || !options.tlsKeyFile.empty() ||
                            !options.tlsCaFile.empty() || !options.allowSubjects.empty() ||
                            startupsGiven;
    // In a check, a single TLS option is enough to assume a TLS listener. So --check
    // --max-startups 10 on its own fails the next test, as a start with a TCP socket handed over
    // would fail without the three files.
    const bool tls = !options.tlsListens.empty() || handed.tcpSockets > 0 || (check && tlsOptions);
    if (tls &&
        (options.tlsCertFile.empty() || options.tlsKeyFile.empty() || options.tlsCaFile.empty())) {
        throw CLI::ValidationError("--listen", std::string(options.tlsListens.empty()
                                                               ? "the TCP socket handed over"
                                                               : "tls:ADDRESS:PORT") +
                                                   " needs --tls-cert, --tls-key and --tls-ca");
    }
    // Reached with something to refuse only at a start: in a check, any of these options has
    // already made `tls` true. The same holds for the startup limits below.
    if (!tls && (!options.tlsCertFile.empty() || !options.tlsKeyFile.empty() ||
                 !options.tlsCaFile.empty() || !options.allowSubjects.empty())) {
        throw CLI::ValidationError("--tls-cert",
                                   "--tls-cert, --tls-key, --tls-ca and --allow-subject need a "
                                   "--listen tls:ADDRESS:PORT");
    }
    if (!tls && startupsGiven) {
        throw CLI::ValidationError("--max-startups",
                                   "--max-startups and --per-source-max-startups need a "
                                   "--listen tls:ADDRESS:PORT");
    }
    // Catches a start that serves TLS alone, where no peer would have a uid or gid to compare. A
    // check lets the allow options pass, since a Unix socket may still be handed over at the
    // start.
    if (!check && options.socketPath.empty() && handed.unixSockets == 0 &&
        (!options.allowUids.empty() || !options.allowGids.empty() || socketModeGiven)) {
        throw CLI::ValidationError("--allow-uid",
                                   "--allow-uid, --allow-gid and --socket-mode need a "
                                   "--listen unix:PATH");
    }
}

// --max-startups START:RATE:FULL, or N for N:100:N (none refused before N are held).
StartupLimits startupsOf(const std::string& text, StartupLimits limits)
{
    // Only builds the exception; each caller throws it, so the compiler sees that the path ends
    // there.
    const auto fail = [&](const std::string& why) {
        return CLI::ValidationError("--max-startups", "'" + text + "': " + why);
    };
    std::vector<std::string> parts;
    std::size_t from = 0;
    // Splits at each colon, and the piece after the last one is added below the loop: "10:30:100"
    // gives "10", "30" and "100". Empty pieces are kept, so "10::100" has three parts and then
    // fails as a number.
    for (std::size_t colon; (colon = text.find(':', from)) != std::string::npos; from = colon + 1) {
        parts.push_back(text.substr(from, colon - from));
    }
    parts.push_back(text.substr(from));
    if (parts.size() != 1 && parts.size() != 3) {
        throw fail("neither START:RATE:FULL nor N");
    }
    unsigned long begin = 0;
    unsigned long rate = 100;
    unsigned long full = 0;
    // With a single part, front() and back() are the same string: "20" sets begin and full both to
    // 20 and leaves rate at its preset 100. With three parts, the middle one is the rate, at most
    // 100.
    if (!decimal(parts.front(), kMaxMaxStartups, begin) ||
        !decimal(parts.back(), kMaxMaxStartups, full) ||
        (parts.size() == 3 && !decimal(parts[1], 100, rate))) {
        throw fail("START and FULL must be numbers up to " + std::to_string(kMaxMaxStartups) +
                   ", RATE a percentage");
    }
    if (begin == 0 || full < begin) {
        throw fail("START must be at least 1, and FULL at least START");
    }
    // A rate of 0 passes only when START equals FULL, as in "10:0:10", where no range lies between
    // the two for it to apply to.
    if (begin < full && rate == 0) {
        throw fail("RATE must be at least 1 when FULL is above START");
    }
    limits.begin = static_cast<int>(begin);
    limits.rate = static_cast<int>(rate);
    limits.full = static_cast<int>(full);
    return limits;
}

// Compares text rather than parsing a number, so exactly two modes can come out, each accepted
// with or without its leading zero. The results are octal literals.
unsigned socketModeOf(const std::string& text)
{
    if (text == "0600" || text == "600") {
        return 0600;
    }
    if (text == "0660" || text == "660") {
        return 0660;
    }
    throw CLI::ValidationError("--socket-mode", "'" + text + "' is neither 0600 nor 0660");
}

// Every line break becomes a space, and spaces at the end are then removed, so "a\nb\n" becomes "a
// b". This order matters: a final line break is a trailing space by the time of the second loop.
std::string oneLine(std::string text)
{
    for (char& c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

const char* const kDescription =
    "rsakeyd: the key server. Hands the default RSA key in FILE to the processes allowed to have "
    "it, over the Unix socket PATH and over TLS, as the answer to FRAME_CMD_GET_RSAKEY.";

// Shown by --help. It describes in fixed words what code elsewhere does, such as the exit statuses
// that main returns and the combinations checkCombinations refuses, so a change there needs the
// matching change here.
const char* const kFooter =
    "On the Unix socket, a peer is allowed when the kernel's credentials of its\n"
    "connection name a uid given with --allow-uid or a primary gid given with\n"
    "--allow-gid. Nobody is allowed by default, and root is not implied.\n"
    "\n"
    "Over TLS (1.2 or later, ECDHE with AES-GCM or ChaCha20 only), a client must\n"
    "present a certificate of the --tls-ca authority, or its handshake fails. With\n"
    "--allow-subject options, only those certificates are served: a value CN=NAME\n"
    "matches the common name; any other value the whole subject, as\n"
    "'openssl x509 -noout -subject -nameopt RFC2253' prints it.\n"
    "\n"
    "Every other peer gets a \"not allowed\" answer and nothing more.\n"
    "\n"
    "The key file must be a PEM RSA private key (PKCS #1 or PKCS #8, unencrypted) of\n"
    "at least 1024 bits that group and others can neither read nor write; so must\n"
    "the TLS key file (of any algorithm); otherwise the server refuses to start,\n"
    "with exit status 1. It also refuses to start when a live server listens on PATH;\n"
    "a stale socket file there is replaced. A credential of the service manager\n"
    "(root's, with an access list that lets only the server's user read it) passes.\n"
    "\n"
    "Signals: SIGHUP reloads the key file and the TLS files on a thread of its own,\n"
    "while serving goes on (a reload that fails keeps the old ones and is logged; the\n"
    "SIGHUPs during a reload make one more after it); SIGTERM and SIGINT stop the\n"
    "server: it stops accepting at once, answers the connections whose request\n"
    "arrives within half a second, closes the rest, removes PATH and PATH.lock, and\n"
    "exits within a second, whatever a reload is doing.\n"
    "\n"
    "Under a service manager (systemd): the listening sockets it hands over\n"
    "(LISTEN_FDS) are served as if given with --listen, a Unix stream socket as the\n"
    "Unix socket and TCP stream sockets as TLS addresses; the server never binds,\n"
    "locks or removes them. With NOTIFY_SOCKET set it reports READY=1, RELOADING=1,\n"
    "STOPPING=1 and a STATUS= line (the key's size, the exchanges served and, after\n"
    "a reload that refused a file, \"last reload refused: REASON\" until one succeeds).\n"
    "\n"
    "Connections: the Unix socket's and the TLS connections past their handshake are\n"
    "held in pools of their own, of --max-connections each; when one is full, its\n"
    "oldest connection is cut for a new one. TLS connections in their handshake are a\n"
    "third pool (--max-startups, --per-source-max-startups): a new one that does not\n"
    "fit is closed at once, so nothing that arrives over TCP pushes out another client.\n"
    "TLS runs on --tls-threads threads of its own, never on the Unix socket's: each\n"
    "takes every connection of the sources that fall to it, with pools of its own.\n"
    "\n"
    "Each exchange writes one record to the log: the peer (uid, gid and pid, or its\n"
    "address and certificate subject), the command and the outcome. The key is never\n"
    "logged. In a burst, refused TLS connections and those that end in their handshake\n"
    "come out as one summary record a second.\n"
    "\n"
    "--check reads and checks the key file, the TLS files and the options as a start\n"
    "would, and prints the line a start refuses with for each problem it finds (a\n"
    "start stops at the first): exit status 0 when there is none, 1 when there are.\n"
    "It binds, locks and serves nothing, and the sockets are not its to check (those a\n"
    "service manager hands over, a live server on PATH, the folder of PATH): it needs\n"
    "no --listen, and the options of a listener stand for the socket a service\n"
    "manager would hand over. Check a new key before a restart, files before a reload.\n"
    "Without --key it checks all but the key: a reload under systemd, whose copy of the\n"
    "key (LoadCredential=) stays as the start read it.\n"
    "\n"
    "Exit status: 0 stopped by a signal (with --check: no problem found), 1 failed\n"
    "(with --check: a problem found), 2 misused.";

}  // namespace

// hardware_concurrency may return 0 when the number of cores is not known; the clamp raises that
// to 1 and caps large machines at kDefaultMostTlsThreads.
int defaultTlsThreads()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp<unsigned>(cores, 1, kDefaultMostTlsThreads));
}

// Declares the options, parses, converts the strings and then checks combinations. On a misuse,
// `options` may be partly filled, because CLI11 writes into it directly and the first error ends
// the work.
ParsedOptions parseOptions(int argc, const char* const* argv, const HandedListeners& handed)
{
    ParsedOptions parsed;
    KeydOptions& options = parsed.options;
    std::vector<std::string> listens;
    std::vector<std::string> subjects;
    std::vector<std::string> uids;
    std::vector<std::string> gids;
    // The default goes through socketModeOf like a given value, so options.socketMode is set
    // either way. Whether the operator gave it is read from the option's count, not from this
    // string.
    std::string socketMode = "0660";
    std::string startups;

    CLI::App app(kDescription, "rsakeyd");
    app.footer(kFooter);
    // Applies to options added after it, so it stands before the first one. CLI11 then adds no
    // defaults to the help by itself, which is why the descriptions spell them out.
    app.option_defaults()->always_capture_default(false);
    // Not marked as required, because --check may go without it; the count is tested after the
    // parse instead.
    CLI::Option* const keyOption =
        app.add_option("--key", options.keyFile,
                       "the PEM RSA private key to hand out (with --check, without it: all but "
                       "the key)")
            ->type_name("FILE");
    app.add_option("--listen", listens,
                   "where to listen: unix:PATH, a Unix socket (an absolute path), or "
                   "tls:ADDRESS:PORT, TLS on an IP address (127.0.0.1, [::1], 0.0.0.0 or [::] "
                   "for all); repeatable, at most one unix:PATH; not needed for the sockets a "
                   "service manager hands over")
        ->type_name("unix:PATH|tls:ADDRESS:PORT")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--allow-uid", uids,
                   "let peers with this uid (number or user name) have the key; repeatable")
        ->type_name("UID")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--allow-gid", gids,
                   "let peers with this primary gid (number or group name) have the key; "
                   "repeatable")
        ->type_name("GID")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    CLI::Option* const socketModeOption =
        app.add_option("--socket-mode", socketMode,
                       "mode of the socket file: 0660 (owner and group may connect, the default) "
                       "or 0600 (owner only)")
            ->type_name("MODE");
    app.add_option("--tls-cert", options.tlsCertFile,
                   "the server's certificate for TLS, PEM, with any intermediates after it")
        ->type_name("FILE");
    app.add_option("--tls-key", options.tlsKeyFile,
                   "the private key of --tls-cert, PEM, unencrypted, readable by its owner only")
        ->type_name("FILE");
    app.add_option("--tls-ca", options.tlsCaFile,
                   "the authority whose certificates TLS clients must present, PEM")
        ->type_name("FILE");
    app.add_option("--allow-subject", subjects,
                   "serve only TLS clients whose certificate has this subject (RFC 2253, as "
                   "openssl prints it with -nameopt RFC2253), or this common name (CN=NAME); "
                   "repeatable")
        ->type_name("SUBJECT")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--max-connections", options.maxConnections,
                   "connections held at once on the Unix socket, and TLS connections past their "
                   "handshake, each (default " +
                       std::to_string(kDefaultMaxConnections) +
                       "); when full, the oldest of its kind is cut for a new one")
        ->type_name("N")
        ->check(CLI::Range(1, kMaxMaxConnections));
    // Taken as text because it has two forms, which startupsOf tells apart after the parse. The
    // pointer is kept to learn whether the option was given at all.
    CLI::Option* const startupsOption =
        app.add_option("--max-startups", startups,
                       "TLS connections in their handshake: from START on, refuse a new one with "
                       "probability RATE%, growing to 100% at FULL (default " +
                           std::to_string(kDefaultStartupsBegin) + ":" +
                           std::to_string(kDefaultStartupsRate) + ":" +
                           std::to_string(kDefaultStartupsFull) + ")")
            ->type_name("START:RATE:FULL");
    // Goes straight into options.startups during the parse, before startupsOf receives that
    // struct, so it survives when --max-startups is given too.
    CLI::Option* const perSourceOption =
        app.add_option("--per-source-max-startups", options.startups.perSource,
                       "TLS connections in their handshake from one source, an IPv4 address or an "
                       "IPv6 /64 (default " +
                           std::to_string(kDefaultPerSourceMaxStartups) + ")")
            ->type_name("N")
            ->check(CLI::Range(1, kMaxMaxStartups));
    app.add_option("--request-timeout", options.requestTimeoutSeconds,
                   "seconds a client has for its whole exchange before it is cut (default " +
                       std::to_string(kDefaultRequestTimeoutSeconds) + ")")
        ->type_name("SECONDS")
        ->check(CLI::Range(1, kMaxRequestTimeoutSeconds));
    // Set before the parse, so a given --tls-threads overwrites it and an absent one leaves the
    // default.
    options.tlsThreads = defaultTlsThreads();
    app.add_option("--tls-threads", options.tlsThreads,
                   "threads that run the TLS handshakes and exchanges, each with pools of "
                   "--max-connections and --max-startups of its own, every connection of a "
                   "source on one of them (default: one a core, at most " +
                       std::to_string(kDefaultMostTlsThreads) + "; here " +
                       std::to_string(defaultTlsThreads()) + ")")
        ->type_name("N")
        ->check(CLI::Range(1, kMaxTlsThreads));
    CLI::Option* const checkOption =
        app.add_flag("--check",
                     "check the key file, the TLS files and the options as a start would, print "
                     "one line for each problem, and exit (0 none, 1 some) without binding or "
                     "serving anything");
    app.set_version_flag("--version", std::string("rsakeyd ") + RSAKEYD_VERSION,
                         "print the version and exit");

    try {
        // Fills the strings and lists that all the steps below convert, so it has to come first.
        // For --help and --version it leaves by an exception, and nothing below runs.
        app.parse(argc, argv);
        takeListens(listens, options);
        options.socketMode = socketModeOf(socketMode);
        // Empty when the option is absent; the limits that KeydOptions starts with then stay.
        if (!startups.empty()) {
            options.startups = startupsOf(startups, options.startups);
        }
        for (const std::string& uid : uids) {
            options.allowUids.push_back(userId(uid));
        }
        for (const std::string& gid : gids) {
            options.allowGids.push_back(groupId(gid));
        }
        for (const std::string& subject : subjects) {
            options.allowSubjects.push_back(subjectOf(subject));
        }
        const bool check = checkOption->count() > 0;
        // Tested after the conversions, so a malformed value is reported before a missing key.
        if (!check && keyOption->count() == 0) {
            throw CLI::RequiredError("--key");
        }
        // A check passes an empty HandedListeners, whatever the process was handed. The per-source
        // limit counts as a startup limit here, so either option alone calls for a TLS listener.
        checkCombinations(options, check ? HandedListeners() : handed,
                          socketModeOption->count() > 0,
                          startupsOption->count() + perSourceOption->count() > 0, check);
        parsed.outcome = check ? ParsedOptions::Outcome::check : ParsedOptions::Outcome::run;
    } catch (const CLI::CallForHelp&) {
        // CallForHelp and CallForVersion derive from CLI::Error, so their handlers must stay above
        // the general one; below it, asking for help would end as a misuse.
        parsed.outcome = ParsedOptions::Outcome::exitSuccess;
        parsed.text = app.help();
        return parsed;
    } catch (const CLI::CallForVersion& version) {
        parsed.outcome = ParsedOptions::Outcome::exitSuccess;
        // what() holds the version string set above. The line break is added here because main
        // prints this text with fputs, which adds none.
        parsed.text = std::string(version.what()) + "\n";
        return parsed;
    } catch (const CLI::Error& error) {
        // Takes both CLI11's own parse errors and the ones thrown by the helpers above. CLI11's
        // text may span lines, so oneLine flattens it; main adds the final line break and exits
        // with kExitMisused.
        parsed.outcome = ParsedOptions::Outcome::misuse;
        parsed.text = "rsakeyd: " + oneLine(error.what()) + " (see rsakeyd --help)";
        return parsed;
    }
    return parsed;
}

}  // namespace rsakeyd
