// rsapw's command line: the command and its options, parsed and checked, or what to print
// instead (the help, the version, or the one line of a misuse). Parsing never exits the process
// and reads nothing but the arguments; the caller decides. Not thread-safe.
#ifndef RSAPW_COMMAND_LINE_H
#define RSAPW_COMMAND_LINE_H

#include <string>

#include "commands.h"

namespace rsapw {

enum class Command { none, keygen, encrypt, decrypt, reencrypt, key };

struct ParsedCommand {
    enum class Outcome {
        run,          // `command` with its options
        exitSuccess,  // --help or --version: print `text` to standard output and exit 0
        misuse,       // print `text`, one line, to standard error and exit 2
    };
    Outcome outcome = Outcome::misuse;
    std::string text;
    Command command = Command::none;
    bool verbose = false;  // show the library's log records
    KeygenOptions keygen;
    EncryptOptions encrypt;
    DecryptOptions decrypt;
    KeyOptions key;
    ReencryptOptions reencrypt;
};

// Parses the arguments (argv[0] is the program). A misuse's text is its cause and the hint
// " (see rsapw [COMMAND ]--help)", without a line ending.
ParsedCommand parseCommandLine(int argc, const char* const* argv);

// The hint a misuse of `command` ends with: " (see rsapw COMMAND --help)".
std::string usageHint(Command command);

// The command name closest to `word` by edit distance (a letter added, dropped, changed, or two
// neighbours swapped), or empty when none is close enough to be what was meant.
std::string closestCommand(const std::string& word);

}  // namespace rsapw

#endif  // RSAPW_COMMAND_LINE_H
