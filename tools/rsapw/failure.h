// The two ways a command of rsapw ends early: a failure (exit status 1) and a misuse of the
// command line (exit status 2). Each carries the one line that rsapw writes on standard error.
#ifndef RSAPW_FAILURE_H
#define RSAPW_FAILURE_H

#include <stdexcept>
#include <string>

namespace rsapw {

// The command could not be done; what() names the cause in one line.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

// The command line asks for something rsapw does not do; what() says what, in one line.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace rsapw

#endif  // RSAPW_FAILURE_H
