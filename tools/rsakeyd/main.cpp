// rsakeyd: the key server. Options, the start's checks (start_checks.h) and the server's start,
// or, with --check, the checks alone; every refusal is one line on standard error and exit
// status 1 (2 for a misused command line).
#include <ace/Init_ACE.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "descriptor_limit.h"
#include "key_memory.h"
#include "keyd_limits.h"
#include "options.h"
#include "record_writer.h"
#include "server.h"
#include "service_manager.h"
#include "start_checks.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitMisused = 2;

int refuse(const std::string& reason)
{
    (void)std::fprintf(stderr, "rsakeyd: %s\n", reason.c_str());
    return kExitFailed;
}

// The size of the file at `path`, or 0 when there is none to look at (the load says why).
std::size_t fileBytes(const std::string& path)
{
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0 || status.st_size < 0) {
        return 0;
    }
    return static_cast<std::size_t>(status.st_size);
}

// The secure heap for the key objects, sized from the key files and, when any listener (given
// or handed over: `handed`, null for a check) is TLS, the TLS connections that may be alive at
// once, before any key is read.
std::size_t makeKeyHeap(const rsakeyd::KeydOptions& options, const rsakeyd::HandedSockets* handed,
                        rsakeyd::KeyHeap& heap)
{
    const bool tls = rsakeyd::startListeners(options, handed).tls;
    const std::size_t bytes = rsakeyd::keyHeapBytes(
        fileBytes(options.keyFile), tls ? fileBytes(options.tlsKeyFile) : 0,
        tls ? rsakeyd::tlsSessionsAtOnce(options.startups.full, options.maxConnections,
                                         options.tlsThreads)
            : 0);
    heap = rsakeyd::startKeyHeap(bytes);
    return bytes;
}

void logWarnings(const rsakeyd::StartCheck& checked)
{
    for (const std::string& warning : checked.warnings) {
        rsakeyd::recordWarning(warning);
    }
}

int serve(const rsakeyd::KeydOptions& options, rsakeyd::HandedSockets handed)
{
    rsakeyd::KeyHeap heap = rsakeyd::KeyHeap::none;
    const std::size_t heapBytes = makeKeyHeap(options, &handed, heap);
    rsakeyd::StartCheck checked = rsakeyd::checkStart(options, &handed, rsakeyd::CheckMode::start);
    if (!checked.problems.empty()) {
        return refuse(checked.problems.front());
    }
    logWarnings(checked);
    if (heap == rsakeyd::KeyHeap::none) {
        rsakeyd::recordWarning("the crypto library has no secure heap here: the key objects "
                               "live in ordinary memory");
    }
    // Locked now: the heap and the answer. A reload locks the rest besides.
    const std::size_t neededBytes =
        rsakeyd::lockedBytesNeeded(heapBytes, checked.key->lockedBytes(), checked.keyNumberBytes);
    if (heap == rsakeyd::KeyHeap::unlocked || !checked.key->locked() ||
        !rsakeyd::canLockMore(neededBytes - heapBytes - checked.key->lockedBytes())) {
        rsakeyd::recordWarning(rsakeyd::memoryLockWarning(neededBytes));
    }
    rsakeyd::TKeyServer server(options, std::move(checked), std::move(handed));
    std::string reason;
    if (!server.open(reason)) {
        return refuse(reason);
    }
    const int status = server.run();
    if (server.reloadUnderWay()) {
        // Everything of the server is closed; the reload's thread still uses the crypto
        // library, which the exit handlers would take down under it.
        std::_Exit(status);
    }
    return status;
}

// --check: the start's checks, every problem one line, nothing bound. The key is read as a start
// reads it, into the same guarded memory.
int check(const rsakeyd::KeydOptions& options)
{
    rsakeyd::KeyHeap heap = rsakeyd::KeyHeap::none;
    makeKeyHeap(options, nullptr, heap);
    const rsakeyd::StartCheck checked =
        rsakeyd::checkStart(options, nullptr, rsakeyd::CheckMode::check);
    logWarnings(checked);
    for (const std::string& problem : checked.problems) {
        refuse(problem);
    }
    return checked.problems.empty() ? 0 : kExitFailed;
}

}  // namespace

int main(int argc, char** argv)
{
    // First of all: no core dump and no other process of the user reading this one.
    std::string dumpReason;
    if (!rsakeyd::forbidDumps(dumpReason)) {
        return refuse(dumpReason);
    }
    // The sockets a service manager handed over stand for --listen options.
    rsakeyd::HandedSockets handed = rsakeyd::HandedSockets::take();
    if (handed.sockets().empty() && !handed.problem().empty()) {
        return refuse(handed.problem());  // before the options, which miss what it names
    }
    const rsakeyd::ParsedOptions parsed =
        rsakeyd::parseOptions(argc, argv,
                              {handed.count(rsakeyd::HandedSocket::Kind::unixStream),
                               handed.count(rsakeyd::HandedSocket::Kind::tcpStream)});
    if (parsed.outcome == rsakeyd::ParsedOptions::Outcome::exitSuccess) {
        (void)std::fputs(parsed.text.c_str(), stdout);
        return 0;
    }
    if (parsed.outcome == rsakeyd::ParsedOptions::Outcome::misuse) {
        (void)std::fprintf(stderr, "%s\n", parsed.text.c_str());
        return kExitMisused;
    }

    if (parsed.outcome == rsakeyd::ParsedOptions::Outcome::check) {
        return check(parsed.options);
    }

    // Before any thread exists, so that the signals reach the server's event loop only.
    if (::pthread_sigmask(SIG_BLOCK, &rsakeyd::TKeyServer::blockedSignals(), nullptr) != 0) {
        return refuse("cannot block the signals");
    }
    // A client that leaves early makes a write fail, not the server stop.
    (void)::signal(SIGPIPE, SIG_IGN);
    // Whatever the server creates (its lock file) is its own only.
    ::umask(077);

    ACE::init();
    const int status = serve(parsed.options, std::move(handed));
    ACE::fini();
    return status;
}
