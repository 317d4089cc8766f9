// What a call of the library costs beside the crypto library's own work on the same key, in the
// same run: encryption and decryption with a caller's key and with the default key, the crypto
// library's bare operations, the text conversion, decryption on several threads and the default
// key's first call (from an in-process handler, and from a real rsakeyd when it is built), and,
// with rsakeyd, the key server under load from 1 to 256 clients over its Unix socket and over TLS
// and the time to the key through a second route when the first is dead or stalled. The figures
// end in a table of ratios (ratio_table.h); scripts/bench.sh runs it.
#include <benchmark/benchmark.h>

#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_keys.h"
#include "cipher/block_cipher.h"
#include "cipher/hex_buffer.h"
#include "first_call.h"
#include "in_process_key_server.h"
#include "keyd_load.h"
#include "keyd_server.h"
#include "keyd_tls_sources.h"
#include "keys/key_manager.h"
#include "ratio_table.h"
#include "rsaapi.h"
#include "support/channel_peer.h"
#include "support/client_hello.h"
#include "support/loopback_port.h"

namespace {

using namespace rsaapi_bench;

const std::vector<int> kBits = {1024, 2048, 3072, 4096};
const std::vector<int> kBlocks = {1, 10};
constexpr int kDefaultKeyBits = 2048;
constexpr int kFirstCallChildren = 10;
const std::vector<int> kLoadClients = {1, 8, 64, 256};

std::vector<int> threadCounts()
{
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> counts = {1, 2, 4, 8, std::min(16, cores)};
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    return counts;
}

// A password of a key and its ciphertext, made once by the library with a caller's key.
struct Sample {
    std::string password;
    std::string text;  // lowercase hexadecimal text, as encrypt gives it
    std::string raw;   // the same blocks as bytes
};

std::map<std::pair<int, int>, Sample>& samples()
{
    static std::map<std::pair<int, int>, Sample> made;
    return made;
}

const Sample& sample(int bits, int blocks)
{
    return samples().at(std::make_pair(bits, blocks));
}

std::string rawOf(const std::string& text)
{
    std::string raw(text.size() / 2, '\0');
    for (std::size_t i = 0; i < raw.size(); ++i) {
        raw[i] = static_cast<char>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
    }
    return raw;
}

// Keys, samples and the default key (loaded and prepared) before any benchmark runs.
bool prepareInputs()
{
    for (int bits : kBits) {
        const BenchKey& key = benchKey(bits);
        for (int blocks : kBlocks) {
            Sample made;
            made.password = passwordFor(key, blocks);
            AutoPassword text;
            if (TRsaAlgorithm::encrypt(AutoPassword(made.password), text, &key.texts) != 0) {
                return false;
            }
            made.text.assign(text.getData(), static_cast<std::size_t>(text.getLength()));
            made.raw = rawOf(made.text);
            samples()[std::make_pair(bits, blocks)] = made;
        }
    }
    serveKey(benchKey(kDefaultKeyBits).texts);
    AutoPassword password;
    if (TRsaAlgorithm::decrypt(AutoPassword(sample(kDefaultKeyBits, 1).text), password, nullptr) !=
            0 ||
        TRsaKeyManager::instance()->preparedKey() == nullptr) {
        std::fprintf(stderr, "the default key did not load and prepare\n");
        return false;
    }
    return true;
}

// The library with a caller's key, or with the default key when `key` is null.

void libraryEncrypt(benchmark::State& state, int bits, int blocks, bool callersKey)
{
    const RsaKey* key = callersKey ? &benchKey(bits).texts : nullptr;
    const AutoPassword input(sample(bits, blocks).password);
    AutoPassword output;
    for (auto _ : state) {
        if (TRsaAlgorithm::encrypt(input, output, key) != 0) {
            state.SkipWithError("encrypt failed");
            break;
        }
    }
}

void libraryDecrypt(benchmark::State& state, int bits, int blocks, bool callersKey)
{
    const RsaKey* key = callersKey ? &benchKey(bits).texts : nullptr;
    const AutoPassword input(sample(bits, blocks).text);
    AutoPassword output;
    for (auto _ : state) {
        if (TRsaAlgorithm::decrypt(input, output, key) != 0) {
            state.SkipWithError("decrypt failed");
            break;
        }
    }
}

// The work a call with a caller's key cannot avoid, less the text conversion: the key object
// built from the texts, the blocks' RSA operations on it, and its release.

void freshEncrypt(benchmark::State& state, int bits, int blocks)
{
    const BenchKey& key = benchKey(bits);
    const std::string& password = sample(bits, blocks).password;
    std::vector<unsigned char> out(static_cast<std::size_t>(blocks * key.k));
    const long pieceBytes = key.k - RSA_PKCS1_PADDING_SIZE;
    for (auto _ : state) {
        const RsaPtr rsa = buildFromTexts(key.texts);
        const unsigned char* in = reinterpret_cast<const unsigned char*>(password.data());
        unsigned char* to = out.data();
        long left = static_cast<long>(password.size());
        do {
            const long n = std::min(left, pieceBytes);
            if (!rsa || RSA_public_encrypt(static_cast<int>(n), in, to, rsa.get(),
                                           RSA_PKCS1_PADDING) != key.k) {
                state.SkipWithError("RSA_public_encrypt failed");
                return;
            }
            in += n;
            to += key.k;
            left -= n;
        } while (left > 0);
        benchmark::DoNotOptimize(out.data());
    }
}

void freshDecrypt(benchmark::State& state, int bits, int blocks)
{
    const BenchKey& key = benchKey(bits);
    const std::string& raw = sample(bits, blocks).raw;
    std::vector<unsigned char> out(raw.size());
    for (auto _ : state) {
        const RsaPtr rsa = buildFromTexts(key.texts);
        for (int block = 0; block < blocks; ++block) {
            const unsigned char* in =
                reinterpret_cast<const unsigned char*>(raw.data()) + block * key.k;
            if (!rsa || RSA_private_decrypt(key.k, in, out.data() + block * (key.k - 11), rsa.get(),
                                            kDecryptPadding) < 0) {
                state.SkipWithError("RSA_private_decrypt failed");
                return;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
}

// One operation of the crypto library on a key object kept across operations.
enum class Bare { publicOperation, privateWithoutCrt, privateWithCrt };

void bareOperation(benchmark::State& state, int bits, Bare which)
{
    const BenchKey& key = benchKey(bits);
    const std::string& password = sample(bits, 1).password;
    const std::string& raw = sample(bits, 1).raw;
    std::vector<unsigned char> out(static_cast<std::size_t>(key.k));
    RSA* rsa = which == Bare::privateWithoutCrt ? key.withoutCrt.get() : key.withCrt.get();
    for (auto _ : state) {
        const int result =
            which == Bare::publicOperation
                ? RSA_public_encrypt(static_cast<int>(password.size()),
                                     reinterpret_cast<const unsigned char*>(password.data()),
                                     out.data(), rsa, RSA_PKCS1_PADDING)
                : RSA_private_decrypt(key.k, reinterpret_cast<const unsigned char*>(raw.data()),
                                      out.data(), rsa, kDecryptPadding);
        if (result < 0) {
            state.SkipWithError("RSA operation failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
}

// The library's text conversion, on a record as the entry point and the engine use one.

void libraryToHex(benchmark::State& state, int bits, int blocks)
{
    const std::string& raw = sample(bits, blocks).raw;
    for (auto _ : state) {
        AutoPasswordEx record;
        record.data = new char[raw.size()];
        std::memcpy(record.data, raw.data(), raw.size());
        record.length = static_cast<long>(raw.size());
        record.toHex();
        benchmark::DoNotOptimize(record.data);
    }
}

void libraryFromHex(benchmark::State& state, int bits, int blocks)
{
    const std::string& text = sample(bits, blocks).text;
    for (auto _ : state) {
        AutoPasswordEx record;
        record.fromHex(text.data(), static_cast<long>(text.size()));
        benchmark::DoNotOptimize(record.data);
    }
}

// The same conversions by table lookup, into buffers made beforehand.

void tableToHex(benchmark::State& state, int bits, int blocks)
{
    static const char digits[] = "0123456789abcdef";
    const std::string& raw = sample(bits, blocks).raw;
    std::vector<char> text(raw.size() * 2 + 1);
    for (auto _ : state) {
        for (std::size_t i = 0; i < raw.size(); ++i) {
            const unsigned char byte = static_cast<unsigned char>(raw[i]);
            text[2 * i] = digits[byte >> 4];
            text[2 * i + 1] = digits[byte & 0xf];
        }
        benchmark::DoNotOptimize(text.data());
    }
}

void tableFromHex(benchmark::State& state, int bits, int blocks)
{
    signed char values[256];
    std::fill(values, values + 256, static_cast<signed char>(-1));
    for (int i = 0; i < 10; ++i) {
        values['0' + i] = static_cast<signed char>(i);
    }
    for (int i = 0; i < 6; ++i) {
        values['a' + i] = values['A' + i] = static_cast<signed char>(10 + i);
    }
    const std::string& text = sample(bits, blocks).text;
    std::vector<char> raw(text.size() / 2);
    for (auto _ : state) {
        for (std::size_t i = 0; i < raw.size(); ++i) {
            const int high = values[static_cast<unsigned char>(text[2 * i])];
            const int low = values[static_cast<unsigned char>(text[2 * i + 1])];
            if ((high | low) < 0) {
                state.SkipWithError("not hexadecimal");
                return;
            }
            raw[i] = static_cast<char>(high * 16 + low);
        }
        benchmark::DoNotOptimize(raw.data());
    }
}

void prepare(benchmark::State& state, int bits)
{
    const BenchKey& key = benchKey(bits);
    for (auto _ : state) {
        rsaapi::PreparedKeyPtr prepared;
        if (rsaapi::prepareKey(key.texts, prepared) != rsaapi::Preparation::ready) {
            state.SkipWithError("the key did not prepare");
            break;
        }
        benchmark::DoNotOptimize(prepared.get());
    }
}

// Decryptions of one block of the default key's size on each of the benchmark's threads.
enum class Decryption {
    defaultKey,
    callersKey,
    crtOwnKeyObject,
    crtSharedKeyObject,
    freshKeyObject
};

void decryptionThroughput(benchmark::State& state, Decryption kind)
{
    const BenchKey& key = benchKey(kDefaultKeyBits);
    const Sample& one = sample(kDefaultKeyBits, 1);
    const AutoPassword input(one.text);
    AutoPassword output;
    const RsaPtr own = kind == Decryption::crtOwnKeyObject ? copyWithCrt(key) : nullptr;
    std::vector<unsigned char> out(static_cast<std::size_t>(key.k));
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(one.raw.data());
    for (auto _ : state) {
        bool done = false;
        switch (kind) {
        case Decryption::defaultKey:
            done = TRsaAlgorithm::decrypt(input, output, nullptr) == 0;
            break;
        case Decryption::callersKey:
            done = TRsaAlgorithm::decrypt(input, output, &key.texts) == 0;
            break;
        case Decryption::crtOwnKeyObject:
            done = RSA_private_decrypt(key.k, raw, out.data(), own.get(), kDecryptPadding) >= 0;
            break;
        case Decryption::crtSharedKeyObject:
            done = RSA_private_decrypt(key.k, raw, out.data(), key.withCrt.get(),
                                       kDecryptPadding) >= 0;
            break;
        case Decryption::freshKeyObject: {
            const RsaPtr rsa = buildFromTexts(key.texts);
            done =
                rsa && RSA_private_decrypt(key.k, raw, out.data(), rsa.get(), kDecryptPadding) >= 0;
            break;
        }
        }
        if (!done) {
            state.SkipWithError("decryption failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// The default key's first call in fresh processes, its request answered in the child itself or,
// with `realServer`, by an rsakeyd process over a Unix socket.
void firstCall(benchmark::State& state, bool realServer)
{
    const BenchKey& key = benchKey(kDefaultKeyBits);
    std::unique_ptr<KeydServer> server;
#if defined(RSAKEYD_PROGRAM)
    if (realServer) {
        server.reset(new KeydServer(RSAKEYD_PROGRAM, key.pem));
        if (!server->started()) {
            state.SkipWithError(("rsakeyd did not start: " + server->log()).c_str());
            return;
        }
    }
#else
    if (realServer) {
        state.SkipWithError("built without rsakeyd");
        return;
    }
#endif
    double later = 0;
    double callersKey = 0;
    double request = 0;
    bool prepared = true;
    for (auto _ : state) {
        FirstCallFigures figures;
        if (!measureFirstCall(key.texts, sample(kDefaultKeyBits, 1).text,
                              server ? server->routesFile() : std::string(), figures)) {
            state.SkipWithError("the first-call child failed");
            return;
        }
        state.SetIterationTime(figures.first / 1e9);
        later += figures.later;
        callersKey += figures.callersKey;
        request += figures.request;
        prepared = prepared && figures.prepared;
    }
    state.counters["later_ns"] = benchmark::Counter(later, benchmark::Counter::kAvgIterations);
    state.counters["callers_key_ns"] =
        benchmark::Counter(callersKey, benchmark::Counter::kAvgIterations);
    state.counters["request_ns"] = benchmark::Counter(request, benchmark::Counter::kAvgIterations);
    state.counters["prepared"] = prepared ? 1 : 0;
}

#if defined(RSAKEYD_PROGRAM)
// The key server's benchmarks: its limits high enough for 256 clients at once (over TLS all of
// them from 127.0.0.1), and how long each load runs.
const std::vector<std::string> kLoadServerLimits = {"--max-connections", "1024"};
const std::vector<std::string> kLoadTlsLimits = {"--max-startups", "1024",
                                                 "--per-source-max-startups", "1024"};
constexpr std::chrono::milliseconds kLoadDuration{1500};
constexpr int kStalledIterations = 3;
// The TLS load of many client hosts, and the replay beside the Unix clients.
constexpr int kTlsSourceClients = 8;
constexpr int kReplayLoops = 8;
constexpr int kReplayUnixClients = 4;
constexpr int kReplayServerRsaBits = 4096;

// While it lives, this process's key requests go over the routes of `text` (in a file of the
// server's folder), not to the in-process handler, which it gives back at its end with the
// routes variable as it was.
class RoutedRequests {
public:
    RoutedRequests(const KeydServer& server, const std::string& text)
        : m_file(server.folder() + "/routes-bench")
    {
        const char* before = std::getenv("RSAAPI_ROUTES");
        m_hadBefore = before != nullptr;
        m_before = before != nullptr ? before : "";
        std::ofstream(m_file, std::ios::trunc) << text;
        stopServingKey();
        setenv("RSAAPI_ROUTES", m_file.c_str(), 1);
    }
    ~RoutedRequests()
    {
        if (m_hadBefore) {
            setenv("RSAAPI_ROUTES", m_before.c_str(), 1);
        } else {
            unsetenv("RSAAPI_ROUTES");
        }
        serveKey(benchKey(kDefaultKeyBits).texts);
    }
    RoutedRequests(const RoutedRequests&) = delete;
    RoutedRequests& operator=(const RoutedRequests&) = delete;

private:
    std::string m_file;
    std::string m_before;
    bool m_hadBefore = false;
};

bool startServer(benchmark::State& state, KeydServer& server)
{
    if (!server.started()) {
        state.SkipWithError(("rsakeyd did not start: " + server.problem() + server.log()).c_str());
        return false;
    }
    return true;
}

// `clients` threads asking an rsakeyd for the key as fast as it answers, for kLoadDuration.
void keydLoad(benchmark::State& state, bool tls, int clients)
{
    KeydServerOptions options;
    options.tls = tls;
    options.arguments = kLoadServerLimits;
    if (tls) {
        options.arguments.insert(options.arguments.end(), kLoadTlsLimits.begin(),
                                 kLoadTlsLimits.end());
    }
    KeydServer server(RSAKEYD_PROGRAM, benchKey(kDefaultKeyBits).pem, options);
    if (!startServer(state, server)) {
        return;
    }
    const RoutedRequests routed(server, "3000.0 " + (tls ? server.tlsRoute() : server.unixRoute()) +
                                            " timeout=5\n");
    if (requestKey() != 0) {
        state.SkipWithError("the key request over the route failed");
        return;
    }
    LoadFigures figures;
    for (auto _ : state) {
        figures = runKeyLoad(clients, kLoadDuration);
        state.SetIterationTime(figures.seconds);
    }
    state.counters["answers_per_s"] =
        figures.seconds > 0 ? static_cast<double>(figures.answers) / figures.seconds : 0;
    state.counters["median_ns"] = figures.medianNs;
    state.counters["p99_ns"] = figures.p99Ns;
    state.counters["failures"] = static_cast<double>(figures.failures);
}

// The server's options for a load over TLS, with `tlsThreads` TLS threads (0: its default).
KeydServerOptions tlsLoadOptions(int tlsThreads)
{
    KeydServerOptions options;
    options.tls = true;
    options.arguments = kLoadServerLimits;
    options.arguments.insert(options.arguments.end(), kLoadTlsLimits.begin(), kLoadTlsLimits.end());
    if (tlsThreads > 0) {
        options.arguments.push_back("--tls-threads");
        options.arguments.push_back(std::to_string(tlsThreads));
    }
    return options;
}

void loadCounters(benchmark::State& state, const LoadFigures& figures)
{
    state.counters["answers_per_s"] =
        figures.seconds > 0 ? static_cast<double>(figures.answers) / figures.seconds : 0;
    state.counters["median_ns"] = figures.medianNs;
    state.counters["p99_ns"] = figures.p99Ns;
    state.counters["failures"] = static_cast<double>(figures.failures);
}

// TLS exchanges from kTlsSourceClients client hosts at once (a new handshake each), with
// `tlsThreads` TLS threads (0: the server's default, from the cores).
void keydTlsThreads(benchmark::State& state, int tlsThreads)
{
    KeydServer server(RSAKEYD_PROGRAM, benchKey(kDefaultKeyBits).pem, tlsLoadOptions(tlsThreads));
    if (!startServer(state, server)) {
        return;
    }
    LoadFigures figures;
    for (auto _ : state) {
        figures = runTlsSourcesLoad(server.tlsPort(), server.tlsFiles(), kTlsSourceClients,
                                    kLoadDuration);
        state.SetIterationTime(figures.seconds);
    }
    loadCounters(state, figures);
}

// Unix clients through the command channel while kReplayLoops loops replay a valid X25519
// ClientHello to the TLS port, each costing the server a handshake's first flight: a signature
// of its kReplayServerRsaBits RSA key.
void keydUnixUnderReplay(benchmark::State& state)
{
    KeydServerOptions options = tlsLoadOptions(0);
    options.tlsServerRsaBits = kReplayServerRsaBits;
    KeydServer server(RSAKEYD_PROGRAM, benchKey(kDefaultKeyBits).pem, options);
    if (!startServer(state, server)) {
        return;
    }
    const RoutedRequests routed(server, "3000.0 " + server.unixRoute() + " timeout=5\n");
    if (requestKey() != 0) {
        state.SkipWithError("the key request over the route failed");
        return;
    }
    const std::string hello = rsaapi_test::recordedClientHello("X25519");
    if (hello.empty()) {
        state.SkipWithError("cannot record a ClientHello");
        return;
    }
    rsaapi_test::HelloReplay replay(server.tlsPort(), hello, kReplayLoops);
    LoadFigures figures;
    long replayed = 0;
    for (auto _ : state) {
        const long before = replay.sent();
        figures = runKeyLoad(kReplayUnixClients, kLoadDuration);
        replayed = replay.sent() - before;
        state.SetIterationTime(figures.seconds);
    }
    loadCounters(state, figures);
    state.counters["hellos_per_s"] =
        figures.seconds > 0 ? static_cast<double>(replayed) / figures.seconds : 0;
}

// The first of two routes, the second an rsakeyd that answers.
enum class FirstRoute { none, deadUnix, deadTcp, stalledUnix };

// One key request through two routes (or the live one alone, for comparison).
void keydFailover(benchmark::State& state, FirstRoute first)
{
    KeydServerOptions options;
    options.tls = first == FirstRoute::deadTcp;  // for a client's files that the route names
    KeydServer server(RSAKEYD_PROGRAM, benchKey(kDefaultKeyBits).pem, options);
    if (!startServer(state, server)) {
        return;
    }
    std::unique_ptr<StalledListener> stalled;
    std::string line;
    switch (first) {
    case FirstRoute::none:
        break;
    case FirstRoute::deadUnix:
        try {
            rsaapi_test::makeDeadSocket(server.folder() + "/dead.sock");
        } catch (const std::exception&) {
            state.SkipWithError("cannot make a dead socket");
            return;
        }
        line = "3000.0 unix:" + server.folder() + "/dead.sock timeout=5\n";
        break;
    case FirstRoute::deadTcp: {
        const std::uint16_t port = rsaapi_test::closedLoopbackPort();
        const rsaapi_test::TlsFiles& files = server.tlsFiles();
        line = "3000.0 tls:127.0.0.1:" + std::to_string(port) + " ca=" + files.ca +
               " cert=" + files.client.cert + " key=" + files.client.key + " timeout=5\n";
        break;
    }
    case FirstRoute::stalledUnix:
        stalled.reset(new StalledListener(server.folder() + "/stalled.sock"));
        if (!stalled->listening()) {
            state.SkipWithError("cannot make a stalled listener");
            return;
        }
        line = "3000.0 unix:" + server.folder() + "/stalled.sock timeout=1\n";
        break;
    }
    const RoutedRequests routed(server, line + "3000.0 " + server.unixRoute() + " timeout=5\n");
    for (auto _ : state) {
        if (requestKey() != 0) {
            state.SkipWithError("no key through the second route");
            break;
        }
    }
}
#endif

// Registers one benchmark with the table's statistic and microseconds on the console.
template <typename... Arguments>
benchmark::internal::Benchmark* add(const std::string& name, Arguments&&... arguments)
{
    return withMinimum(
               benchmark::RegisterBenchmark(name.c_str(), std::forward<Arguments>(arguments)...))
        ->Unit(benchmark::kMicrosecond);
}

void registerBenchmarks()
{
    for (int bits : kBits) {
        for (int blocks : kBlocks) {
            add(callerName("encrypt", bits, blocks), libraryEncrypt, bits, blocks, true);
            add(freshName("encrypt", bits, blocks), freshEncrypt, bits, blocks);
            add(callerName("decrypt", bits, blocks), libraryDecrypt, bits, blocks, true);
            add(freshName("decrypt", bits, blocks), freshDecrypt, bits, blocks);
        }
        add(bareName("public", bits), bareOperation, bits, Bare::publicOperation);
        add(bareName("private_ned", bits), bareOperation, bits, Bare::privateWithoutCrt);
        add(bareName("private_crt", bits), bareOperation, bits, Bare::privateWithCrt);
        add(prepareName(bits), prepare, bits);
        for (int blocks : kBlocks) {
            const int bytes = blocks * bits / 8;
            add(hexName("to_hex", bytes), libraryToHex, bits, blocks)->MinTime(0.2);
            add(hexName("table_to_hex", bytes), tableToHex, bits, blocks)->MinTime(0.2);
            add(hexName("from_hex", bytes), libraryFromHex, bits, blocks)->MinTime(0.2);
            add(hexName("table_from_hex", bytes), tableFromHex, bits, blocks)->MinTime(0.2);
        }
    }
    for (int blocks : kBlocks) {
        add(defaultName("encrypt", kDefaultKeyBits, blocks), libraryEncrypt, kDefaultKeyBits,
            blocks, false);
        add(defaultName("decrypt", kDefaultKeyBits, blocks), libraryDecrypt, kDefaultKeyBits,
            blocks, false);
    }
    const std::pair<const char*, Decryption> kinds[] = {
        {"default_decrypt", Decryption::defaultKey},
        {"crt_own", Decryption::crtOwnKeyObject},
        {"caller_decrypt", Decryption::callersKey},
        {"fresh_decrypt", Decryption::freshKeyObject},
        {"crt_shared", Decryption::crtSharedKeyObject},
    };
    for (const auto& kind : kinds) {
        benchmark::internal::Benchmark* benchmark =
            add(threadsName(kind.first), decryptionThroughput, kind.second)
                ->UseRealTime()
                ->MinTime(0.5);
        for (int threads : threadCounts()) {
            benchmark->Threads(threads);
        }
    }
    add(firstCallName("in_process"), firstCall, false)
        ->UseManualTime()
        ->Iterations(kFirstCallChildren);
#if defined(RSAKEYD_PROGRAM)
    add(firstCallName("rsakeyd"), firstCall, true)->UseManualTime()->Iterations(kFirstCallChildren);
    // Each load is one long iteration, run once: a figure of many exchanges already.
    for (const bool tls : {false, true}) {
        for (const int clients : kLoadClients) {
            add(keydLoadName(tls ? "tls" : "unix", clients), keydLoad, tls, clients)
                ->UseManualTime()
                ->Iterations(1)
                ->Repetitions(1);
        }
    }
    for (const int tlsThreads : {1, 0}) {
        add(keydTlsThreadsName(tlsThreads), keydTlsThreads, tlsThreads)
            ->UseManualTime()
            ->Iterations(1)
            ->Repetitions(1);
    }
    add(keydUnixUnderReplayName(), keydUnixUnderReplay)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(1);
    const std::pair<const char*, FirstRoute> firstRoutes[] = {
        {"live_only", FirstRoute::none},
        {"dead_unix", FirstRoute::deadUnix},
        {"dead_tcp", FirstRoute::deadTcp},
    };
    for (const auto& each : firstRoutes) {
        add(keydFailoverName(each.first), keydFailover, each.second)
            ->UseRealTime()
            ->MinTime(0.2)
            ->Repetitions(3);
    }
    add(keydFailoverName("stalled_unix"), keydFailover, FirstRoute::stalledUnix)
        ->UseRealTime()
        ->Iterations(kStalledIterations)
        ->Repetitions(1);
#endif
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], kFirstCallChildArgument) == 0) {
        return runFirstCallChild(argc > 2 && std::strcmp(argv[2], kRoutedArgument) == 0);
    }
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    std::fprintf(stderr, "generating keys of %d to %d bits\n", kBits.front(), kBits.back());
    if (!prepareInputs()) {
        std::fprintf(stderr, "could not make the benchmarks' inputs\n");
        return 1;
    }
    registerBenchmarks();
    RatioTable table(kBits, threadCounts(), kDefaultKeyBits, kLoadClients);
    table.SetOutputStream(&std::cerr);
    table.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&table);
    table.print(std::cout);
    benchmark::Shutdown();
    return 0;
}
