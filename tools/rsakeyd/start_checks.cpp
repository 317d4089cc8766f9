#include "start_checks.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "key_file.h"
#include "keyd_limits.h"
#include "message_text.h"

namespace rsakeyd {

CheckedKey checkKeyFile(const std::string& path)
{
    CheckedKey checked;
    KeyFileResult loaded = loadKeyFile(path);
    if (loaded.problem != KeyFileProblem::none) {
        checked.code = static_cast<unsigned>(loaded.problem);
        checked.reason = std::move(loaded.reason);
        return checked;
    }
    // The answer holds the key from here on; `loaded` wipes its copy as it ends.
    checked.answer = KeyAnswer::make(loaded.key);
    checked.numberBytes = loaded.key.modulus.capacity() + loaded.key.publicExponent.capacity() +
                          loaded.key.privateExponent.capacity();
    if (!checked.answer) {
        checked.reason = "cannot encode the answer that carries the key";
        return checked;
    }
    checked.warning = std::move(loaded.warning);
    return checked;
}

TlsContextResult checkTlsFiles(const KeydOptions& options)
{
    return makeTlsContext({options.tlsCertFile, options.tlsKeyFile, options.tlsCaFile});
}

StartListeners startListeners(const KeydOptions& options, const HandedSockets* handed)
{
    StartListeners listeners;
    const int tlsGiven = static_cast<int>(options.tlsListens.size());
    if (handed != nullptr) {
        const int handedUnix = handed->count(HandedSocket::Kind::unixStream);
        const int handedTcp = handed->count(HandedSocket::Kind::tcpStream);
        listeners.unixSocket = !options.socketPath.empty() || handedUnix > 0;
        listeners.tls = tlsGiven > 0 || handedTcp > 0;
        listeners.count = (listeners.unixSocket ? 1 : 0) + tlsGiven + handedTcp;
        return listeners;
    }
    listeners.unixSocket = !options.socketPath.empty() || !options.allowUids.empty() ||
                           !options.allowGids.empty();
    listeners.tls = tlsGiven > 0 || !options.tlsCertFile.empty();
    listeners.count = (listeners.unixSocket ? 1 : 0) + std::max(tlsGiven, listeners.tls ? 1 : 0);
    return listeners;
}

rlim_t fitDescriptorLimit(const KeydOptions& options, const StartListeners& listeners, bool set,
                          std::string& reason)
{
    // Each TLS thread has pools of its own.
    const int connections =
        (listeners.unixSocket ? options.maxConnections : 0) +
        (listeners.tls ? options.tlsThreads * (options.maxConnections + options.startups.full)
                       : 0);
    const rlim_t needed =
        static_cast<rlim_t>(connections) + reservedDescriptors(listeners.count) +
        (listeners.tls ? tlsThreadDescriptors(options.tlsThreads) : 0);
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        reason = "cannot read the descriptor limit: " + errnoText(errno);
        return 0;
    }
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
        reason = "the connection limits (" + std::to_string(connections) +
                 " connections at once) need " + std::to_string(needed) +
                 " descriptors, but the limit is " + std::to_string(limit.rlim_max);
        return 0;
    }
    if (set && limit.rlim_cur != needed) {
        limit.rlim_cur = needed;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            reason = "cannot set the descriptor limit to " + std::to_string(needed) + ": " +
                     errnoText(errno);
            return 0;
        }
    }
    return needed;
}

StartCheck checkStart(const KeydOptions& options, const HandedSockets* handed, CheckMode mode)
{
    StartCheck checked;
    const bool all = mode == CheckMode::check;
    const auto stop = [&](std::string problem) {
        checked.problems.push_back(std::move(problem));
        return !all;
    };

    // A check without a key file checks the rest (options parsing allows that to a check only).
    if (!all || !options.keyFile.empty()) {
        CheckedKey key = checkKeyFile(options.keyFile);
        if (!key.answer && stop(std::move(key.reason))) {
            return checked;
        }
        checked.key = std::move(key.answer);
        checked.keyNumberBytes = key.numberBytes;
        if (!key.warning.empty()) {
            checked.warnings.push_back(std::move(key.warning));
        }
    }

    if (handed != nullptr && !handed->problem().empty() && stop(handed->problem())) {
        return checked;
    }

    checked.listeners = startListeners(options, handed);
    std::string reason;
    checked.descriptors = fitDescriptorLimit(options, checked.listeners, !all, reason);
    if (checked.descriptors == 0 && stop(std::move(reason))) {
        return checked;
    }

    if (checked.listeners.tls) {
        checked.tls = checkTlsFiles(options);
        if (!checked.tls.context && stop(checked.tls.reason)) {
            return checked;
        }
        if (!checked.tls.warning.empty()) {
            checked.warnings.push_back(checked.tls.warning);
        }
    }
    return checked;
}

}  // namespace rsakeyd
