// A mutex that a fork never leaves held in the child: fork() waits until it is free and holds it
// across, so that no other thread is inside what it guards, and the child gets it unlocked, after
// an optional reset of what it guards (the child has none of the parent's other threads). For
// objects that live from their first use to the end of the process; on Windows a plain mutex.
// Never hold one while taking another: a fork takes them in turn. Any thread.
#ifndef PLATFORM_COMMAND_FORK_GUARDED_MUTEX_H
#define PLATFORM_COMMAND_FORK_GUARDED_MUTEX_H

#include <mutex>

namespace platform_command {

class ForkGuardedMutex {
public:
    // Runs in the child of a fork with the mutex held, before it is unlocked there.
    using ChildReset = void (*)(void* guarded);

    // `reset` (may be null) is called with `guarded` in the child.
    explicit ForkGuardedMutex(ChildReset reset = nullptr, void* guarded = nullptr);
    ~ForkGuardedMutex();
    ForkGuardedMutex(const ForkGuardedMutex&) = delete;
    ForkGuardedMutex& operator=(const ForkGuardedMutex&) = delete;

    // BasicLockable, for std::lock_guard and std::unique_lock.
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }

private:
    friend struct ForkHandlers;

    std::mutex m_mutex;
    ChildReset m_reset;
    void* m_guarded;
};

}  // namespace platform_command

#endif  // PLATFORM_COMMAND_FORK_GUARDED_MUTEX_H
