#include "options.h"

#include <grp.h>
#include <pwd.h>
#include <sys/un.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#ifndef RSAKEYD_VERSION
#  define RSAKEYD_VERSION "unknown"
#endif

namespace rsakeyd {
namespace {

constexpr const char* kListenScheme = "unix:";

// A decimal number from `text`, all of it; false when it is not one or exceeds `maximum`.
bool decimal(const std::string& text, unsigned long maximum, unsigned long& value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    errno = 0;
    value = std::strtoul(text.c_str(), nullptr, 10);
    return errno == 0 && value <= maximum;
}

// (uid_t)-1 and (gid_t)-1 mean "no id" to the kernel and are never a peer's.
constexpr unsigned long kMaxId = std::numeric_limits<uid_t>::max() - 1;

uid_t userId(const std::string& text)
{
    unsigned long value = 0;
    if (decimal(text, kMaxId, value)) {
        return static_cast<uid_t>(value);
    }
    const struct passwd* user = ::getpwnam(text.c_str());
    if (user == nullptr) {
        throw CLI::ValidationError("--allow-uid", "no user '" + text + "'");
    }
    return user->pw_uid;
}

gid_t groupId(const std::string& text)
{
    unsigned long value = 0;
    if (decimal(text, kMaxId, value)) {
        return static_cast<gid_t>(value);
    }
    const struct group* group = ::getgrnam(text.c_str());
    if (group == nullptr) {
        throw CLI::ValidationError("--allow-gid", "no group '" + text + "'");
    }
    return group->gr_gid;
}

std::string socketPathOf(const std::string& listen)
{
    const std::string scheme = kListenScheme;
    if (listen.compare(0, scheme.size(), scheme) != 0) {
        throw CLI::ValidationError("--listen", "'" + listen + "' is not unix:PATH");
    }
    std::string path = listen.substr(scheme.size());
    if (path.empty()) {
        throw CLI::ValidationError("--listen", "the socket path is empty");
    }
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        throw CLI::ValidationError("--listen", "the socket path is longer than " +
                                                   std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) +
                                                   " bytes");
    }
    if (path.find('\0') != std::string::npos) {
        throw CLI::ValidationError("--listen", "the socket path holds a zero byte");
    }
    return path;
}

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
    "it, over the Unix socket PATH, as the answer to FRAME_CMD_GET_RSAKEY.";

const char* const kFooter =
    "A peer is allowed when the kernel's credentials of its connection name a uid\n"
    "given with --allow-uid or a primary gid given with --allow-gid. Nobody is allowed\n"
    "by default, and root is not implied. Every other peer gets a \"not allowed\"\n"
    "answer and nothing more.\n"
    "\n"
    "The key file must be a PEM RSA private key (PKCS #1 or PKCS #8, unencrypted) of\n"
    "at least 1024 bits that group and others can neither read nor write; otherwise\n"
    "the server refuses to start, with exit status 1. It also refuses to start when\n"
    "a live server listens on PATH; a stale socket file there is replaced.\n"
    "\n"
    "Signals: SIGHUP reloads the key file (a reload that fails keeps the old key and\n"
    "is logged); SIGTERM and SIGINT stop the server and remove PATH.\n"
    "\n"
    "Each exchange writes one record to the log: the peer's uid, gid and pid, the\n"
    "command and the outcome. The key is never logged.\n"
    "\n"
    "Exit status: 0 stopped by a signal, 1 failed, 2 misused.";

}  // namespace

ParsedOptions parseOptions(int argc, const char* const* argv)
{
    ParsedOptions parsed;
    KeydOptions& options = parsed.options;
    std::string listen;
    std::vector<std::string> uids;
    std::vector<std::string> gids;
    std::string socketMode = "0660";

    CLI::App app(kDescription, "rsakeyd");
    app.footer(kFooter);
    app.option_defaults()->always_capture_default(false);
    app.add_option("--key", options.keyFile, "the PEM RSA private key to hand out")
        ->required()
        ->type_name("FILE");
    app.add_option("--listen", listen, "where to listen: unix:PATH, a Unix socket")
        ->required()
        ->type_name("unix:PATH");
    app.add_option("--allow-uid", uids,
                   "let peers with this uid (number or user name) have the key; repeatable")
        ->type_name("UID")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--allow-gid", gids,
                   "let peers with this primary gid (number or group name) have the key; "
                   "repeatable")
        ->type_name("GID")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--socket-mode", socketMode,
                   "mode of the socket file: 0660 (owner and group may connect, the default) or "
                   "0600 (owner only)")
        ->type_name("MODE");
    app.add_option("--max-connections", options.maxConnections,
                   "connections held at once (default " + std::to_string(kDefaultMaxConnections) +
                       "); when full, the oldest is cut for a new one")
        ->type_name("N")
        ->check(CLI::Range(1, kMaxMaxConnections));
    app.add_option("--request-timeout", options.requestTimeoutSeconds,
                   "seconds a client has for its whole exchange before it is cut (default " +
                       std::to_string(kDefaultRequestTimeoutSeconds) + ")")
        ->type_name("SECONDS")
        ->check(CLI::Range(1, kMaxRequestTimeoutSeconds));
    app.set_version_flag("--version", std::string("rsakeyd ") + RSAKEYD_VERSION,
                         "print the version and exit");

    try {
        app.parse(argc, argv);
        options.socketPath = socketPathOf(listen);
        options.socketMode = socketModeOf(socketMode);
        for (const std::string& uid : uids) {
            options.allowUids.push_back(userId(uid));
        }
        for (const std::string& gid : gids) {
            options.allowGids.push_back(groupId(gid));
        }
    } catch (const CLI::CallForHelp&) {
        parsed.outcome = ParsedOptions::Outcome::exitSuccess;
        parsed.text = app.help();
        return parsed;
    } catch (const CLI::CallForVersion& version) {
        parsed.outcome = ParsedOptions::Outcome::exitSuccess;
        parsed.text = std::string(version.what()) + "\n";
        return parsed;
    } catch (const CLI::Error& error) {
        parsed.outcome = ParsedOptions::Outcome::misuse;
        parsed.text = "rsakeyd: " + oneLine(error.what()) + " (see rsakeyd --help)";
        return parsed;
    }
    parsed.outcome = ParsedOptions::Outcome::run;
    return parsed;
}

}  // namespace rsakeyd
