// The key server's command line. Parsing never exits the process; the caller decides.
#ifndef RSAKEYD_OPTIONS_H
#define RSAKEYD_OPTIONS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "keyd_limits.h"

namespace rsakeyd {

struct KeydOptions {
    std::string keyFile;
    std::string socketPath;  // the PATH of --listen unix:PATH
    std::vector<uid_t> allowUids;
    std::vector<gid_t> allowGids;
    unsigned socketMode = 0660;
    int maxConnections = kDefaultMaxConnections;
    int requestTimeoutSeconds = kDefaultRequestTimeoutSeconds;
};

struct ParsedOptions {
    enum class Outcome {
        run,          // `options` are complete and checked
        exitSuccess,  // --help or --version: print `text` to standard output and exit 0
        misuse,       // print `text`, one line, to standard error and exit 2
    };
    Outcome outcome = Outcome::misuse;
    std::string text;
    KeydOptions options;
};

// Parses the arguments (argv[0] is the program). User and group names in the allow lists are
// looked up now, so a name that does not exist is a misuse.
ParsedOptions parseOptions(int argc, const char* const* argv);

}  // namespace rsakeyd

#endif  // RSAKEYD_OPTIONS_H
