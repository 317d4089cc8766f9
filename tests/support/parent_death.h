// For the processes that tests fork: each is tied to the test program that made it, so that a
// test program that is killed (by CTest at its timeout, say) leaves none of them running.
// Unix only.
#ifndef RSAAPI_TESTS_PARENT_DEATH_H
#define RSAAPI_TESTS_PARENT_DEATH_H

#include <sys/types.h>

namespace rsaapi_test {

// Call in a child just forked, before it runs anything of the test or execs, and again after
// any change of its user or group (which clears the request): on Linux, asks the kernel for
// SIGKILL when the thread that forked it ends; then ends the child at once (_exit(125)) if
// `parent`, the forking process's getpid() read before the fork, has already gone. Only
// async-signal-safe calls, so fit for the child of a program with threads. The signal follows
// the forking thread, not its process: fork from a thread that outlives the child.
void dieWithParent(pid_t parent);

}  // namespace rsaapi_test

#endif  // RSAAPI_TESTS_PARENT_DEATH_H
