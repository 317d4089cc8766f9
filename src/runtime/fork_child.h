// What the library redoes in the child of a fork so that the child's calls work: the parent's
// other threads, which may have been inside the library (holding one of its mutexes, asking for
// the default key or preparing it), do not exist in the child. POSIX only: Windows has no fork,
// and there the registration does nothing.
#ifndef RSAAPI_RUNTIME_FORK_CHILD_H
#define RSAAPI_RUNTIME_FORK_CHILD_H

namespace rsaapi {

// The one object of this type, made after the library's mutexes (library_mutexes.cpp),
// registers continueInForkChild with the system when the library is loaded; the C library
// drops it when the library is unloaded.
class ForkChildHandler {
public:
    ForkChildHandler();
    ForkChildHandler(const ForkChildHandler&) = delete;
    ForkChildHandler& operator=(const ForkChildHandler&) = delete;
};

#if !defined(_WIN32)
// Runs in the child's one thread before fork returns there: makes the library's mutexes anew,
// free, and hands back a preparation of the default key that another thread had under way. It
// never waits, and fork never waits for a request under way in another thread.
void continueInForkChild();
#endif

}  // namespace rsaapi

#endif  // RSAAPI_RUNTIME_FORK_CHILD_H
