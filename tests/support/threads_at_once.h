// For tests: many threads released together, so that their calls overlap as much as they can.
#ifndef RSAAPI_TESTS_THREADS_AT_ONCE_H
#define RSAAPI_TESTS_THREADS_AT_ONCE_H

#include <functional>

namespace rsaapi_test {

// Runs work(0) .. work(threads - 1), each in a thread of its own; none starts before all exist.
// Returns once every thread has ended. `work` must be safe to call from many threads at once.
void runAtOnce(int threads, const std::function<void(int thread)>& work);

}  // namespace rsaapi_test

#endif  // RSAAPI_TESTS_THREADS_AT_ONCE_H
