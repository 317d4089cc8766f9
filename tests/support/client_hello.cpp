/*
 * Records the first message of a TLS client and sends it again and again from several threads. The
 * recording runs OpenSSL's client over memory buffers, without a network. Each replay thread opens
 * a new connection per hello until the shared deadline passes or stop() sets the flag and joins
 * the threads.
 */
#include "support/client_hello.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <memory>
#include <utility>

#include "openssl_holders.h"
#include "support/keyd_client.h"

namespace rsaapi_test {
std::string recordedClientHello(const std::string& groups)
{
    const std::unique_ptr<SSL_CTX, rsaapi_wire::SslContextFree> context(
        SSL_CTX_new(TLS_client_method()));
    if (!context || SSL_CTX_set1_groups_list(context.get(), groups.c_str()) != 1) {
        return std::string();
    }
    const std::unique_ptr<SSL, rsaapi_wire::SslFree> ssl(SSL_new(context.get()));
    BIO* const in = BIO_new(BIO_s_mem());
    BIO* const out = BIO_new(BIO_s_mem());
    if (!ssl || in == nullptr || out == nullptr) {
        // Ownership has not passed to the SSL yet, so both are freed here; BIO_free accepts null.
        BIO_free(in);
        BIO_free(out);
        return std::string();
    }
    SSL_set_bio(ssl.get(), in, out);  // the SSL owns both from here on
    // Nothing comes back: the call stops once the hello is written, wanting to read.
    if (SSL_connect(ssl.get()) == 1) {
        return std::string();
    }
    char* bytes = nullptr;
    // `bytes` points into the buffer that `ssl` owns, so it is copied before `ssl` is freed on
    // return.
    const long length = BIO_get_mem_data(out, &bytes);
    return length > 0 ? std::string(bytes, static_cast<std::size_t>(length)) : std::string();
}

HelloReplay::HelloReplay(std::uint16_t port, std::string hello, int loops,
                         std::chrono::seconds bound)
    : m_port(port), m_hello(std::move(hello))
{
    const auto end = std::chrono::steady_clock::now() + bound;
    for (int loop = 0; loop < loops; ++loop) {
        m_threads.emplace_back([this, loop, end] { run(loop, end); });
    }
}

void HelloReplay::stop()
{
    m_stop.store(true);
    for (std::thread& thread : m_threads) {
        // Lets stop() run twice, by the test and then by the destructor.
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void HelloReplay::run(int loop, std::chrono::steady_clock::time_point end)
{
    // Loop 0 gets 2 and loop 199 gets 201; loop 200 starts again at 2.
    const auto from = static_cast<std::uint8_t>(2 + loop % 200);
    while (!m_stop.load() && std::chrono::steady_clock::now() < end) {
        TcpClient client(m_port, from);
        if (client.connected() && client.send(m_hello)) {
            m_sent.fetch_add(1);
        }
    }
}

}  // namespace rsaapi_test
