// The tests' key server behind the second platform's Exec: answers the default-key request with
// a key, after a given list of failures, and counts the requests. Installed while it lives.
#ifndef SECOND_PLATFORM_TEST_KEY_SERVER_H
#define SECOND_PLATFORM_TEST_KEY_SERVER_H

#include <atomic>
#include <vector>

#include "exec_handler.h"
#include "rsaapi.h"

namespace second_platform_test {

// The request the library sends for its default key.
constexpr unsigned long kGetRsaKey = 0x3FFBAF;

class KeyServer {
public:
    // The n-th request (from 0) fails with failures[n] while there are any, then each answers
    // with `key`. Any thread.
    explicit KeyServer(const RsaKey& key, std::vector<unsigned long> failures = {});
    ~KeyServer();
    KeyServer(const KeyServer&) = delete;
    KeyServer& operator=(const KeyServer&) = delete;

    int requests() const { return m_requests.load(); }
    // Requests that were not exactly the library's (command, target {3000, 0}, 60 s, messages).
    int strangeRequests() const { return m_strange.load(); }

private:
    unsigned long answer(unsigned long command, const AsnType& request, AsnType& response,
                         const CProcID& target, int timeoutSeconds);

    const RsaKey m_key;
    const std::vector<unsigned long> m_failures;
    std::atomic<int> m_requests{0};
    std::atomic<int> m_strange{0};
};

}  // namespace second_platform_test

#endif  // SECOND_PLATFORM_TEST_KEY_SERVER_H
