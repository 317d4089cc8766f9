// What a start reads and checks before it binds anything: the key file and the answer that
// carries it, the sockets handed over, the descriptor limit the connection limits need
// (descriptor_limit.h), and the TLS files. The start and rsakeyd --check run these same checks
// (a reload the same file checks), so a check that passes is a start that refuses for none of
// these reasons. Any thread may call them; the descriptor limit is the process's.
#ifndef RSAKEYD_START_CHECKS_H
#define RSAKEYD_START_CHECKS_H

#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "descriptor_limit.h"
#include "options.h"
#include "request_reader.h"
#include "service_manager.h"
#include "tls_context.h"

namespace rsakeyd {

// The key file, read and checked, and its answer encoded.
struct CheckedKey {
    std::shared_ptr<const KeyAnswer> answer;  // null when refused
    unsigned code = 0;            // when refused: the KeyFileProblem number (0: not encodable)
    std::string reason;           // when refused: one line naming the file and what to do
    std::string warning;          // when served with a modulus under kRecommendedModulusBits
    std::size_t numberBytes = 0;  // the key's numbers as read, held while the answer was made
};
CheckedKey checkKeyFile(const std::string& path);

// The TLS files of `options`, made into the server's settings (tls_context.h).
TlsContextResult checkTlsFiles(const KeydOptions& options);

enum class CheckMode {
    start,  // stops at the first problem, sets the descriptor limit
    check,  // reports every independent problem, changes nothing
};

// The outcome of the checks, and what a start serves with when there was no problem.
struct StartCheck {
    std::vector<std::string> problems;  // one line each, as the start refuses with it
    std::vector<std::string> warnings;  // one line each, for the log
    std::shared_ptr<const KeyAnswer> key;
    std::size_t keyNumberBytes = 0;  // CheckedKey::numberBytes of the key
    TlsContextResult tls;            // no context without TLS
    StartListeners listeners;
    rlim_t descriptors = 0;
};

// The checks in the start's order: the key file (a check without one skips it), the sockets
// handed over (`handed`, a start's only), the descriptor limit, the TLS files (when the listeners
// include TLS).
StartCheck checkStart(const KeydOptions& options, const HandedSockets* handed, CheckMode mode);

}  // namespace rsakeyd

#endif  // RSAKEYD_START_CHECKS_H
