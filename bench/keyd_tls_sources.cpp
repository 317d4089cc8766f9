#include "keyd_tls_sources.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>

#include "frame.h"
#include "key_server_target.h"
#include "openssl_holders.h"
#include "security_messages.h"

namespace rsaapi_bench {
namespace {

using Clock = std::chrono::steady_clock;

using Context = std::unique_ptr<SSL_CTX, rsaapi_wire::SslContextFree>;
using Ssl = std::unique_ptr<SSL, rsaapi_wire::SslFree>;

// A blocking TCP connection from 127.0.0.`fromHost` to `port` of 127.0.0.1; -1 on failure.
int connectFrom(std::uint8_t fromHost, std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + fromHost);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // No TIME_WAIT left behind: a load of many connections from one address would run out of
    // ports.
    const struct linger now {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string requestFrame()
{
    rsaapi_wire::Frame frame;
    frame.kind = rsaapi_wire::FrameKind::request;
    frame.command = rsaapi_wire::kCommandGetRsaKey;
    frame.processType = rsaapi_wire::kKeyServerProcessType;
    frame.instance = rsaapi_wire::kKeyServerInstance;
    const asn_security::AsnGetRsaKeyReq request;
    if (!rsaapi_wire::encodeMessage(request, frame.body)) {
        return std::string();
    }
    return rsaapi_wire::encodeFrame(frame);
}

Context clientContext(const BenchTlsFiles& files)
{
    Context context(SSL_CTX_new(TLS_client_method()));
    if (!context ||
        SSL_CTX_load_verify_locations(context.get(), files.ca.c_str(), nullptr) != 1 ||
        SSL_CTX_use_certificate_chain_file(context.get(), files.clientCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context.get(), files.clientKey.c_str(), SSL_FILETYPE_PEM) !=
            1) {
        return Context();
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    return context;
}

// One exchange on a fresh connection: true when a whole answer frame came back.
bool exchange(SSL_CTX* context, std::uint8_t fromHost, std::uint16_t port,
              const std::string& request)
{
    const int fd = connectFrom(fromHost, port);
    if (fd < 0) {
        return false;
    }
    Ssl ssl(SSL_new(context));
    std::size_t written = 0;
    bool answered = false;
    if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_connect(ssl.get()) == 1 &&
        SSL_write_ex(ssl.get(), request.data(), request.size(), &written) == 1) {
        std::string answer;
        char chunk[4096];
        std::size_t got = 0;
        while (SSL_read_ex(ssl.get(), chunk, sizeof chunk, &got) == 1) {
            answer.append(chunk, got);
        }
        rsaapi_wire::FrameReader reader;
        std::size_t consumed = 0;
        answered = reader.feed(answer.data(), answer.size(), consumed) ==
                   rsaapi_wire::FrameReader::State::complete;
    }
    ssl.reset();
    ::close(fd);
    return answered;
}

std::string recordedHello()
{
    const Context context(SSL_CTX_new(TLS_client_method()));
    if (!context || SSL_CTX_set1_groups_list(context.get(), "X25519") != 1) {
        return std::string();
    }
    const Ssl ssl(SSL_new(context.get()));
    BIO* const in = BIO_new(BIO_s_mem());
    BIO* const out = BIO_new(BIO_s_mem());
    if (!ssl || in == nullptr || out == nullptr) {
        BIO_free(in);
        BIO_free(out);
        return std::string();
    }
    SSL_set_bio(ssl.get(), in, out);  // owned by the SSL from here on
    if (SSL_connect(ssl.get()) == 1) {
        return std::string();
    }
    char* bytes = nullptr;
    const long length = BIO_get_mem_data(out, &bytes);
    return length > 0 ? std::string(bytes, static_cast<std::size_t>(length)) : std::string();
}

double percentile(std::vector<double>& sorted, double fraction)
{
    if (sorted.empty()) {
        return 0;
    }
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

}  // namespace

LoadFigures runTlsSourcesLoad(std::uint16_t port, const BenchTlsFiles& files, int clients,
                              std::chrono::milliseconds duration)
{
    LoadFigures figures;
    const Context context = clientContext(files);
    const std::string request = requestFrame();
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
        threads.emplace_back([&, i] {
            const auto from = static_cast<std::uint8_t>(1 + i);
            for (Clock::time_point before = Clock::now();
                 before < end && failures[i] < kMaxLoadFailures; before = Clock::now()) {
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

HelloReplay::HelloReplay(std::uint16_t port, int loops) : m_port(port), m_hello(recordedHello())
{
    if (m_hello.empty()) {
        return;
    }
    const Clock::time_point end = Clock::now() + std::chrono::minutes(1);
    for (int loop = 0; loop < loops; ++loop) {
        m_threads.emplace_back([this, loop, end] {
            const auto from = static_cast<std::uint8_t>(2 + loop);
            while (!m_stop.load() && Clock::now() < end) {
                const int fd = connectFrom(from, m_port);
                if (fd >= 0 && ::send(fd, m_hello.data(), m_hello.size(), MSG_NOSIGNAL) ==
                                   static_cast<ssize_t>(m_hello.size())) {
                    m_sent.fetch_add(1);
                }
                if (fd >= 0) {
                    ::close(fd);
                }
            }
        });
    }
}

HelloReplay::~HelloReplay()
{
    m_stop.store(true);
    for (std::thread& thread : m_threads) {
        thread.join();
    }
}

}  // namespace rsaapi_bench
