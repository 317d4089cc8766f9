// The cheapest work an attacker can ask of a TLS server: a ClientHello, recorded once from the
// crypto library's client, replayed on fresh connections from threads of the test; the server
// answers each with its whole first flight (a signature of its key among it). Every loop is
// bounded and ends with its holder.
#ifndef RSAAPI_TESTS_CLIENT_HELLO_H
#define RSAAPI_TESTS_CLIENT_HELLO_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace rsaapi_test {

// The bytes of a ClientHello that offers the key-exchange `groups` ("X25519", "ffdhe8192:P-256",
// as OpenSSL names them) and the library's default suites; empty when it cannot be made.
std::string recordedClientHello(const std::string& groups);

// `loops` threads, each connecting to a port of 127.0.0.1 over and over (from 127.0.0.2 on,
// a source a loop), sending `hello` and closing, until stopped or `bound` has passed.
class HelloReplay {
public:
    HelloReplay(std::uint16_t port, std::string hello, int loops,
                std::chrono::seconds bound = std::chrono::seconds(60));
    ~HelloReplay() { stop(); }
    HelloReplay(const HelloReplay&) = delete;
    HelloReplay& operator=(const HelloReplay&) = delete;

    void stop();
    // Hellos sent so far.
    long sent() const { return m_sent.load(); }

private:
    void run(int loop, std::chrono::steady_clock::time_point end);

    const std::uint16_t m_port;
    const std::string m_hello;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_sent{0};
    std::vector<std::thread> m_threads;
};

}  // namespace rsaapi_test

#endif  // RSAAPI_TESTS_CLIENT_HELLO_H
