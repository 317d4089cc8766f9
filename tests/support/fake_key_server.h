// A key server behind the command channel stand-in: answers FRAME_CMD_GET_RSAKEY sent to
// {3000, 0} with a script of results, and counts the requests. Registered while it lives.
#ifndef RSAAPI_TESTS_FAKE_KEY_SERVER_H
#define RSAAPI_TESTS_FAKE_KEY_SERVER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "asn_phy_cmd.h"
#include "rsaapi.h"

namespace asn_security {
class AsnGetRsaKeyRsp;
}

namespace rsaapi_test {

// Fills a successful key answer with `key`'s texts, each with its length.
void fillKeyAnswer(asn_security::AsnGetRsaKeyRsp& response, const RsaKey& key);

class FakeKeyServer {
public:
    // Fills a successful response; by default with `key`'s texts, each with its length.
    using Filler = std::function<void(asn_security::AsnGetRsaKeyRsp&)>;

    // `results` are the answers to the requests in turn; the last one repeats.
    FakeKeyServer(const RsaKey& key, std::vector<unsigned long> results);
    FakeKeyServer(Filler filler, std::vector<unsigned long> results);
    ~FakeKeyServer();
    FakeKeyServer(const FakeKeyServer&) = delete;
    FakeKeyServer& operator=(const FakeKeyServer&) = delete;

    // What the last request carried besides its messages.
    struct Arguments {
        unsigned long command = 0;
        CProcID target;
        int timeoutSeconds = 0;
        unsigned char priority = 0;
        unsigned short flags = 0;
    };

    int requests() const { return m_requests.load(); }
    Arguments lastArguments() const;

    // From now on each request waits, inside the server, until release().
    void holdRequests();
    // Waits, at most `bound`, until `count` requests have arrived; false when the bound passed.
    bool awaitRequests(int count, std::chrono::milliseconds bound = std::chrono::seconds(60));
    void release();
    bool released() const { return m_released.load(); }

    // From now on each request throws std::runtime_error instead of answering.
    void throwOnRequest() { m_throw.store(true); }

private:
    unsigned long answer(const CAsnPhyCmd::Call& call);

    Filler m_filler;
    std::vector<unsigned long> m_results;
    std::atomic<int> m_requests{0};
    std::atomic<bool> m_throw{false};
    std::atomic<bool> m_released{false};
    bool m_hold = false;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Arguments m_last;
};

}  // namespace rsaapi_test

#endif  // RSAAPI_TESTS_FAKE_KEY_SERVER_H
