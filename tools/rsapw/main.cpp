// rsapw: the operator's tool for the rsaapi library. Makes RSA key files, encrypts passwords into
// the ciphertext text that the platform's processes decrypt (with a private or a public key),
// decrypts such text, moves stored texts to a new key, and shows a key file as the texts of an
// RsaKey or as its fingerprint. Exit status: 0 done, 1 failed, 2 misused.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "command_line.h"
#include "commands.h"
#include "failure.h"
#include "key_server.h"

namespace {

// One line on standard error, exactly the message (and the hint), its own line breaks made
// spaces; no program name before it.
void report(const std::string& message, const std::string& hint = std::string())
{
    std::string line = message;
    for (char& c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    line += hint;
    line += '\n';
    (void)std::fputs(line.c_str(), stderr);
}

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kMisused = 2;

}  // namespace

int main(int argc, char** argv)
{
    // Before any secret is read: no core dump, and no other process of the user may trace this
    // one or read its memory through /proc (as ssh-agent does).
    const struct rlimit noCore {
        0, 0
    };
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || ::setrlimit(RLIMIT_CORE, &noCore) != 0) {
        report("cannot keep this process's memory out of core dumps and from other processes");
        return kFailed;
    }
    // A closed reader of standard output is a failed write, not a silent death.
    (void)::signal(SIGPIPE, SIG_IGN);

    const rsapw::ParsedCommand parsed = rsapw::parseCommandLine(argc, argv);
    switch (parsed.outcome) {
    case rsapw::ParsedCommand::Outcome::exitSuccess:
        (void)std::fputs(parsed.text.c_str(), stdout);
        return std::fflush(stdout) == 0 ? kDone : kFailed;
    case rsapw::ParsedCommand::Outcome::misuse:
        report(parsed.text);
        return kMisused;
    case rsapw::ParsedCommand::Outcome::run:
        break;
    }

    // The library reports through the platform's logging service, which writes to standard
    // error here; its records are shown only when asked for, so that a failure is one line.
    // Its error records are still made, so that the line can name the cause.
    if (!parsed.verbose) {
        rsapw::quietChannelRecords();
    }

    try {
        rsapw::ParsedCommand command = parsed;
        switch (command.command) {
        case rsapw::Command::keygen:
            rsapw::keygen(command.keygen);
            break;
        case rsapw::Command::encrypt:
            rsapw::encrypt(command.encrypt);
            break;
        case rsapw::Command::decrypt:
            rsapw::decrypt(command.decrypt);
            break;
        case rsapw::Command::key:
            rsapw::printKey(command.key);
            break;
        case rsapw::Command::reencrypt:
            rsapw::reencrypt(command.reencrypt);
            break;
        case rsapw::Command::none:
            break;
        }
    } catch (const rsapw::UsageError& error) {
        report(error.what(), rsapw::usageHint(parsed.command));
        return kMisused;
    } catch (const rsapw::Failure& error) {
        report(error.what());
        return kFailed;
    } catch (const std::bad_alloc&) {
        report("out of memory");
        return kFailed;
    } catch (const std::exception& error) {
        report(error.what());
        return kFailed;
    }
    return kDone;
}
