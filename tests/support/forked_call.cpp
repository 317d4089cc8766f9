/*
 * Forks, runs the body in the child and carries one byte of result back through a pipe. The parent
 * waits on the pipe with a deadline, kills a child that gave no byte, and reaps it in every case
 * after a successful fork.
 */
#include "support/forked_call.h"

#if !defined(_WIN32)

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace rsaapi_test {

int resultInForkedChild(const std::function<int()>& body, std::chrono::seconds limit)
{
    int channel[2];
    if (::pipe(channel) != 0) {
        return -1;
    }
    const pid_t parent = ::getpid();
    // Empties the stdio buffers before they are copied, or text pending in the parent could be
    // printed by the child too.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(channel[0]);
        ::close(channel[1]);
        return -1;
    }
    if (child == 0) {
        ::close(channel[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(1);  // the test ended before the child could ask to die with it
        }
        // Only the low byte travels: 256 arrives as 0 and -1 as 255, so a body's result cannot be
        // mistaken for the -1 of a failure.
        const unsigned char result = static_cast<unsigned char>(body());
        const ssize_t written = ::write(channel[1], &result, 1);
        ::_exit(written == 1 ? 0 : 1);
    }
    ::close(channel[1]);
    int result = -1;
    // The end is fixed once, so that polls repeated after a signal do not lengthen the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd readable{channel[0], POLLIN, 0};
        const int ready =
            ::poll(&readable, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        unsigned char byte = 0;
        // A child that ends without writing makes the pipe readable too, but read then gives 0 and
        // the result stays -1.
        if (ready > 0 && ::read(channel[0], &byte, 1) == 1) {
            result = byte;
        }
        break;
    }
    ::close(channel[0]);
    if (result < 0) {
        ::kill(child, SIGKILL);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

}  // namespace rsaapi_test

#endif  // !_WIN32
