// rsakeyd: the key server. Options, the key file's checks and the server's start; every refusal
// is one line on standard error and exit status 1 (2 for a misused command line).
#include <ace/Init_ACE.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "key_file.h"
#include "log_process.h"
#include "log_record.h"
#include "options.h"
#include "request_reader.h"
#include "server.h"
#include "service_manager.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitMisused = 2;

int refuse(const std::string& reason)
{
    std::fprintf(stderr, "rsakeyd: %s\n", reason.c_str());
    return kExitFailed;
}

int serve(const rsakeyd::KeydOptions& options, rsakeyd::HandedSockets handed)
{
    rsakeyd::KeyFileResult loaded = rsakeyd::loadKeyFile(options.keyFile);
    if (loaded.problem != rsakeyd::KeyFileProblem::none) {
        return refuse(loaded.reason);
    }
    std::shared_ptr<const rsakeyd::KeyAnswer> answer = rsakeyd::KeyAnswer::make(loaded.key);
    if (!answer) {
        return refuse("cannot encode the answer that carries the key");
    }
    loaded.key = rsakeyd::ServedKey();  // the answer holds the key from here on
    if (!loaded.warning.empty()) {
        RSAKEYD_LOG_WARNING(loaded.warning.c_str());
    }
    rsakeyd::TKeyServer server(options, std::move(answer), std::move(handed));
    std::string reason;
    if (!server.open(reason)) {
        return refuse(reason);
    }
    return server.run();
}

}  // namespace

int main(int argc, char** argv)
{
    // The sockets a service manager handed over stand for --listen options.
    rsakeyd::HandedSockets handed = rsakeyd::HandedSockets::take();
    const rsakeyd::ParsedOptions parsed = rsakeyd::parseOptions(
        argc, argv,
        {handed.count(rsakeyd::HandedSocket::Kind::unixStream),
         handed.count(rsakeyd::HandedSocket::Kind::tcpStream)});
    if (parsed.outcome == rsakeyd::ParsedOptions::Outcome::exitSuccess) {
        std::fputs(parsed.text.c_str(), stdout);
        return 0;
    }
    if (parsed.outcome == rsakeyd::ParsedOptions::Outcome::misuse) {
        std::fprintf(stderr, "%s\n", parsed.text.c_str());
        return kExitMisused;
    }

    // Before any thread exists, so that the signals reach the server's event loop only.
    if (::pthread_sigmask(SIG_BLOCK, &rsakeyd::TKeyServer::blockedSignals(), nullptr) != 0) {
        return refuse("cannot block the signals");
    }
    // A client that leaves early makes a write fail, not the server stop.
    ::signal(SIGPIPE, SIG_IGN);
    // Whatever the server creates (its lock file) is its own only.
    ::umask(077);
    // One record per exchange is the server's account of its work.
    LogProcess::setThreshold(LogProcess::kInfoLevel);

    ACE::init();
    const int status = serve(parsed.options, std::move(handed));
    ACE::fini();
    return status;
}
