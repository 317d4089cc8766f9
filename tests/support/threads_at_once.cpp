/*
 * Holds new threads at a shared flag, releases them together and joins them.
 */
#include "support/threads_at_once.h"

#include <atomic>
#include <thread>
#include <vector>

namespace rsaapi_test {

void runAtOnce(int threads, const std::function<void(int thread)>& work)
{
    std::atomic<bool> go{false};
    std::vector<std::thread> running;
    running.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i) {
        // The index is copied because the loop changes it; the references stay valid since the
        // joins below come before the return.
        running.emplace_back([&go, &work, i] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            work(i);
        });
    }
    go.store(true);
    for (std::thread& thread : running) {
        thread.join();
    }
}

}  // namespace rsaapi_test
