// For tests: whether this test process runs under valgrind (scripts/valgrind.sh's launcher),
// which keeps the hard descriptor limit as it found it and runs far slower than a flood needs.
#ifndef RSAAPI_TESTS_UNDER_MEMCHECK_H
#define RSAAPI_TESTS_UNDER_MEMCHECK_H

#include <cstdlib>
#include <cstring>

namespace rsaapi_test {

// True when valgrind's preloaded objects are in this process's LD_PRELOAD.
inline bool underMemcheck()
{
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
}

}  // namespace rsaapi_test

#endif  // RSAAPI_TESTS_UNDER_MEMCHECK_H
