#include "runtime/fork_child.h"

#if !defined(_WIN32)

#include <ace/OS_NS_Thread.h>
#include <pthread.h>

#include <atomic>

#include "keys/key_manager.h"
#include "runtime/library_mutexes.h"

namespace rsaapi {
namespace {

// Makes `mutex` anew, free, as its constructor made it: whichever thread held it at the fork
// does not exist in the child, so nothing would ever release it.
void renew(ACE_Thread_Mutex& mutex)
{
    ACE_OS::thread_mutex_init(&mutex.lock());
}

}  // namespace

ForkChildHandler::ForkChildHandler()
{
    ::pthread_atfork(nullptr, nullptr, &continueInForkChild);
}

void continueInForkChild()
{
    renew(g_lockTableMutex);
    renew(g_keyManagerMutex);
    TRsaKeyManager* manager = g_keyManager.load(std::memory_order_acquire);
    if (manager != nullptr) {
        manager->continueInForkChild();
    }
}

}  // namespace rsaapi

#else

rsaapi::ForkChildHandler::ForkChildHandler() = default;

#endif  // !_WIN32
