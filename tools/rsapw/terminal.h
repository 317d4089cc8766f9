// Reading secrets (passwords, passphrases) from the terminal without echo. The terminal is the
// process's controlling terminal, or standard input when that is a terminal and there is no
// controlling one. While echo is off, a signal first turns it back on: a stop (Ctrl-Z, SIGTSTP,
// SIGTTIN, SIGTTOU) then stops the process, and once it is continued the entry is asked again
// with echo off; SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM and SIGPIPE then take effect as they
// would have. One Terminal at a time per process, on one thread.
#ifndef RSAPW_TERMINAL_H
#define RSAPW_TERMINAL_H

#include <string>

#include "file_io.h"
#include "secret.h"

namespace rsapw {

class Terminal {
public:
    // Opens the terminal; throws Failure when the process has none.
    Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Writes `prompt`, then reads one line with echo off into `line`, without its line ending.
    // False when the input ends (Ctrl-D) before any byte. Throws Failure on a read error, a
    // line longer than kMaxLineBytes, or a terminating signal that the process survives (one
    // with a handler of its own).
    bool readSecretLine(const std::string& prompt, SecretBytes& line);

    // Writes `text` to the terminal (a notice between entries).
    void say(const std::string& text);

    // More than a terminal's line editor takes in one line.
    static constexpr std::size_t kMaxLineBytes = 64 * 1024;
    // The room an entry has before it is typed: any password typed by hand.
    static constexpr std::size_t kReservedBytes = 256;

private:
    UniqueFd m_device;
    int m_input = -1;
    int m_output = -1;
};

}  // namespace rsapw

#endif  // RSAPW_TERMINAL_H
