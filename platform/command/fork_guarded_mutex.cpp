// The guarded mutexes share one registration of fork handlers: each takes one of a few slots
// (more is a fault of the channel, and aborts), and the handlers lock every live one before the
// fork, then unlock them in the parent and, after each one's reset, in the child.
#include "fork_guarded_mutex.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace platform_command {

#if !defined(_WIN32)
// The live mutexes, in the slots they took, and those a fork locked; one registration of the
// fork handlers serves them all. The channel has a few such mutexes, each made once.
constexpr std::size_t kMaxForkGuardedMutexes = 8;

struct ForkHandlers {
    static std::array<std::atomic<ForkGuardedMutex*>, kMaxForkGuardedMutexes> live;
    static std::array<ForkGuardedMutex*, kMaxForkGuardedMutexes> locked;

    static void prepare()
    {
        for (std::size_t i = 0; i < live.size(); ++i) {
            ForkGuardedMutex* const mutex = live[i].load();
            if (mutex != nullptr) {
                mutex->m_mutex.lock();
            }
            locked[i] = mutex;
        }
    }
    static void inParent()
    {
        for (ForkGuardedMutex* mutex : locked) {
            if (mutex != nullptr) {
                mutex->m_mutex.unlock();
            }
        }
    }
    static void inChild()
    {
        for (ForkGuardedMutex* mutex : locked) {
            if (mutex == nullptr) {
                continue;
            }
            if (mutex->m_reset != nullptr) {
                mutex->m_reset(mutex->m_guarded);
            }
            mutex->m_mutex.unlock();
        }
    }
};

std::array<std::atomic<ForkGuardedMutex*>, kMaxForkGuardedMutexes> ForkHandlers::live{};
std::array<ForkGuardedMutex*, kMaxForkGuardedMutexes> ForkHandlers::locked{};
#endif

ForkGuardedMutex::ForkGuardedMutex(ChildReset reset, void* guarded)
    : m_reset(reset), m_guarded(guarded)
{
#if !defined(_WIN32)
    static const bool registered = ::pthread_atfork(&ForkHandlers::prepare, &ForkHandlers::inParent,
                                                    &ForkHandlers::inChild) == 0;
    static_cast<void>(registered);
    for (std::atomic<ForkGuardedMutex*>& slot : ForkHandlers::live) {
        ForkGuardedMutex* empty = nullptr;
        if (slot.compare_exchange_strong(empty, this)) {
            return;
        }
    }
    // More than the channel ever makes: a fault of this code, not of the caller.
    std::abort();
#endif
}

ForkGuardedMutex::~ForkGuardedMutex()
{
#if !defined(_WIN32)
    // A fork while the process exits finds this one gone.
    for (std::atomic<ForkGuardedMutex*>& slot : ForkHandlers::live) {
        ForkGuardedMutex* self = this;
        if (slot.compare_exchange_strong(self, nullptr)) {
            return;
        }
    }
#endif
}

}  // namespace platform_command
