#include "keyd_tls_sources.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/held_tls_client.h"
#include "support/keyd_client.h"

namespace rsaapi_bench {
namespace {

using Clock = std::chrono::steady_clock;

using Context = std::unique_ptr<SSL_CTX, rsaapi_wire::SslContextFree>;
using Ssl = std::unique_ptr<SSL, rsaapi_wire::SslFree>;

// Any step that fails gives an empty context, which runTlsSourcesLoad reports as one failure
// without starting a thread.
Context clientContext(const rsaapi_test::TlsFiles& files)
{
    Context context(SSL_CTX_new(TLS_client_method()));
    if (!context || SSL_CTX_load_verify_locations(context.get(), files.ca.c_str(), nullptr) != 1 ||
        SSL_CTX_use_certificate_chain_file(context.get(), files.client.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context.get(), files.client.key.c_str(), SSL_FILETYPE_PEM) !=
            1) {
        return Context();
    }
    // With this, SSL_connect fails when the server's certificate does not chain to files.ca, so
    // such a server shows as failures, not answers.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    return context;
}

// One exchange on a fresh connection: true when a whole answer frame came back.
bool exchange(SSL_CTX* context, std::uint8_t fromHost, std::uint16_t port,
              const std::string& request)
{
    rsaapi_test::TcpClient client(port, fromHost);
    if (!client.connected()) {
        return false;
    }
    const int on = 1;
    ::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // No TIME_WAIT left behind: a load of many connections from one address would run out of
    // ports.
    const struct linger now {
        1, 0
    };
    ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    // Declared after the client, so it is freed before the client whose descriptor it uses.
    const Ssl ssl(SSL_new(context));
    if (!ssl || SSL_set_fd(ssl.get(), client.fd()) != 1 || SSL_connect(ssl.get()) != 1) {
        return false;
    }
    rsaapi_wire::Frame frame;
    return rsaapi_test::parseAnswer(rsaapi_test::tlsExchange(ssl.get(), request), frame);
}

// Needs ascending values and rounds the position down: with 200 values, 0.99 * 199 = 197.01 reads
// index 197.
double percentile(std::vector<double>& sorted, double fraction)
{
    if (sorted.empty()) {
        return 0;
    }
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

}  // namespace

LoadFigures runTlsSourcesLoad(std::uint16_t port, const rsaapi_test::TlsFiles& files, int clients,
                              std::chrono::milliseconds duration)
{
    LoadFigures figures;
    const Context context = clientContext(files);
    const std::string request = rsaapi_test::requestBytes();
    if (!context || request.empty()) {
        figures.failures = 1;
        return figures;
    }
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::vector<long> failures(static_cast<std::size_t>(clients), 0);
    const Clock::time_point begin = Clock::now();
    const Clock::time_point end = begin + duration;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        // i is copied because the loop goes on changing it; the references stay valid because the
        // threads are joined before the function returns.
        threads.emplace_back([&, i] {
            const auto from = static_cast<std::uint8_t>(1 + i);
            for (Clock::time_point before = Clock::now();
                 before < end && failures[i] < kMaxLoadFailures; before = Clock::now()) {
                // The time covers connecting, the handshake and the answer; a failed exchange adds
                // no latency.
                if (exchange(context.get(), from, port, request)) {
                    latencies[i].push_back(
                        std::chrono::duration<double, std::nano>(Clock::now() - before).count());
                } else {
                    ++failures[i];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Taken after the joins, so it includes exchanges begun before the deadline and finished after
    // it.
    figures.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::vector<double> all;
    for (int i = 0; i < clients; ++i) {
        all.insert(all.end(), latencies[i].begin(), latencies[i].end());
        figures.failures += failures[i];
    }
    std::sort(all.begin(), all.end());
    figures.answers = static_cast<long>(all.size());
    figures.medianNs = percentile(all, 0.5);
    figures.p99Ns = percentile(all, 0.99);
    return figures;
}

}  // namespace rsaapi_bench
