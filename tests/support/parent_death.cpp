#include "support/parent_death.h"

#if !defined(_WIN32)
#include <signal.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace rsaapi_test {

void dieWithParent(pid_t parent)
{
#if defined(__linux__)
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        ::_exit(125);
    }
#endif
    // The parent ended before the request was made: the child now has another parent.
    if (::getppid() != parent) {
        ::_exit(125);
    }
}

}  // namespace rsaapi_test
#endif
