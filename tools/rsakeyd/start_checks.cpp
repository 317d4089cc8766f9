/*
 * Runs the checks of a start in order and gathers their results in one StartCheck. Each failed
 * check goes through one lambda, which records the problem and tells whether to return at once, as
 * a start does, or to go on and find more. A caller must therefore look at the problems before
 * using the rest, which may be partly filled.
 */
#include "start_checks.h"

#include <utility>

#include "key_file.h"

namespace rsakeyd {

CheckedKey checkKeyFile(const std::string& path)
{
    CheckedKey checked;
    KeyFileResult loaded = loadKeyFile(path);
    if (loaded.problem != KeyFileProblem::none) {
        // A refused file leaves the answer null, which is what checkStart() tests.
        checked.code = static_cast<unsigned>(loaded.problem);
        checked.reason = std::move(loaded.reason);
        return checked;
    }
    // The answer holds the key from here on; `loaded` wipes its copy as it ends.
    checked.answer = KeyAnswer::make(loaded.key);
    // Capacities, not sizes: they count the memory reserved for the numbers, which can exceed
    // their length.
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

StartCheck checkStart(const KeydOptions& options, const HandedSockets* handed, CheckMode mode)
{
    StartCheck checked;
    const bool all = mode == CheckMode::check;
    // True means return now. With a bad key file and bad TLS files, a start reports the first
    // alone, a check both.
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

    // Comes before the next two checks, which depend on which listeners there will be.
    checked.listeners = startListeners(options, handed);
    std::string reason;
    checked.descriptors = fitDescriptorLimit(options, checked.listeners, !all, reason);
    // Zero stands for failure here, with the text in `reason`.
    if (checked.descriptors == 0 && stop(std::move(reason))) {
        return checked;
    }

    if (checked.listeners.tls) {
        checked.tls = checkTlsFiles(options);
        // The reason is copied, not moved, so the returned TLS result still carries it.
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
