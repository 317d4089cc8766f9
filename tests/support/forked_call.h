// Runs a piece of a test in the child of a fork made now, while other threads of the test may be
// inside the library, and hands back what it returned. POSIX only: Windows has no fork.
#ifndef RSAAPI_TESTS_FORKED_CALL_H
#define RSAAPI_TESTS_FORKED_CALL_H

#include <chrono>
#include <functional>

namespace rsaapi_test {

#if !defined(_WIN32)
// How long a test waits for a child whose work is short (a call the library answers at once, or
// a first use of a table): generous for the sanitizer and valgrind builds, and far below the
// library's own 60 s timeouts, so that a child that waits for what only a thread of the parent
// could give ends the test at this bound. A bound, not an expectation.
constexpr std::chrono::seconds kShortChildBound{10};

// Forks; the child runs `body` and ends with _exit (it also dies with the test's process). The
// child's answer comes through a pipe, not its exit status, which valgrind replaces with its own
// when it finds the blocks the child leaves behind. Returns `body`'s result (0 to 255), or -1
// when the child gave none within `limit` (it is then killed); the child is always reaped.
int resultInForkedChild(const std::function<int()>& body, std::chrono::seconds limit);
#endif

}  // namespace rsaapi_test

#endif  // RSAAPI_TESTS_FORKED_CALL_H
