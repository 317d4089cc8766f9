// The report's targets, each printed beside its figure as met or NOT met: a call with a caller's
// key at most 1.05 times its floor, with the default key at most 1.15, decryption's scaling on 8
// threads at least 0.95 of the crypto library's, and the key server's rates and latencies.
#include "ratio_table.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>
#include <tuple>
#include <utility>

namespace rsaapi_bench {
namespace {

// The first two are upper bounds on call / floor: over a floor of 1000 ns, a caller's key may take
// 1050 ns and the default key 1150 ns.
const double kCallerTarget = 1.05;
const double kDefaultTarget = 1.15;
// A lower bound, on the library's scaling divided by the crypto library's, so a machine that
// scales badly for both does not fail it.
const double kScalingTarget = 0.95;
// The one thread count whose rows get a verdict; other counts are printed without one.
const int kScalingThreads = 8;
// The key server's goals: answers a second with 8 clients over each transport, and the 99th
// percentile's bound with 256 clients over the Unix socket.
const int kLoadGoalClients = 8;
const double kUnixGoalPerSecond = 40000;
const double kTlsGoalPerSecond = 1000;
const int kLatencyGoalClients = 256;
// In nanoseconds like the figures it is compared with: 100e6 is 100 ms.
const double kUnixP99GoalNs = 100e6;
// Unix clients while the TLS port takes a replay of hellos: no TLS work delays them.
const double kUnixUnderReplayP99GoalNs = 10e6;

// The factor that turns a time in the run's unit into nanoseconds, the unit of the stored figures.
double nanosecondsPer(benchmark::TimeUnit unit)
{
    switch (unit) {
    case benchmark::kNanosecond:
        return 1;
    case benchmark::kMicrosecond:
        return 1e3;
    case benchmark::kMillisecond:
        return 1e6;
    case benchmark::kSecond:
        return 1e9;
    }
    // Reached only by a value outside the cases above, which is then taken as nanoseconds.
    return 1;
}

// The machine's load averages over 1, 5 and 15 minutes.
std::string loadAverage()
{
    // The fields are read as text, so they are printed just as the kernel wrote them.
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(file >> one >> five >> fifteen)) {
        return "unknown";
    }
    return one + " " + five + " " + fifteen;
}

// Takes the first "model name" line, so on a machine with several processors the first one listed
// stands for all. Where /proc/cpuinfo cannot be read or has no such line, the answer is "unknown
// CPU".
std::string cpuModel()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.compare(0, 10, "model name") == 0) {
            const std::size_t colon = line.find(':');
            // The + 2 steps over the colon and the space after it.
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown CPU";
}

// A time with a unit that keeps three or four digits; "-" for a figure not run.
std::string duration(double nanoseconds)
{
    // Zero is how time() and quotient() say that there is no figure, so it must not be printed as
    // a measured time.
    if (nanoseconds <= 0) {
        return "-";
    }
    char text[32];
    // The unit changes at 10 us and 10 ms: 9500 prints as "9500 ns", 12345 as "12.3 us" and 10e6
    // as "10.0 ms".
    if (nanoseconds < 1e4) {
        std::snprintf(text, sizeof text, "%.0f ns", nanoseconds);
    } else if (nanoseconds < 1e7) {
        std::snprintf(text, sizeof text, "%.1f us", nanoseconds / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.1f ms", nanoseconds / 1e6);
    }
    return text;
}

std::string ratio(double value)
{
    // Written as a negated comparison so that NaN, for which every comparison is false, prints as
    // "-" too.
    if (!(value > 0)) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// Gives 0 when either side is missing, which ratio() and verdict() show as "-". The zero carries
// through nested quotients, so one figure not run blanks each ratio built on it instead of
// dividing by zero.
double quotient(double a, double b)
{
    return a > 0 && b > 0 ? a / b : 0;
}

// "met" or "NOT met" for a ratio against its target; "-" when there is no figure.
std::string verdict(double value, double target, bool atMost)
{
    if (!(value > 0)) {
        return "-";
    }
    // A value equal to the target is met in both directions.
    return (atMost ? value <= target : value >= target) ? "met" : "NOT met";
}

// Takes answers or iterations a second and rounds to whole numbers; 0, a rate not measured, prints
// as "-".
std::string rate(double perSecond)
{
    if (!(perSecond > 0)) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.0f/s", perSecond);
    return text;
}

// The label for a row's password length: a single block stands for the 16-byte password, and 10
// gives "10 blocks".
std::string password(int blocks)
{
    return blocks == 1 ? "16 bytes" : std::to_string(blocks) + " blocks";
}

// One line of columns, each right-aligned to its width (the first left-aligned).
void row(std::ostream& out, const std::vector<std::pair<std::string, int>>& columns)
{
    bool first = true;
    for (const auto& column : columns) {
        char text[96];
        // The width is passed as an argument through the * in the format. A text longer than its
        // width is not cut to it but pushes the later columns right; only the buffer's 95
        // characters limit it.
        std::snprintf(text, sizeof text, first ? "  %-*s" : " %*s", column.second,
                      column.first.c_str());
        out << text;
        first = false;
    }
    out << "\n";
}

}  // namespace

// The name functions are the link between a benchmark and its row: a benchmark registered under
// another spelling is not found, and its cells show "-". Here "encrypt", 2048 and 10 give
// "caller_encrypt/2048/10".
std::string callerName(const char* operation, int bits, int blocks)
{
    return std::string("caller_") + operation + "/" + std::to_string(bits) + "/" +
           std::to_string(blocks);
}

std::string defaultName(const char* operation, int bits, int blocks)
{
    return std::string("default_") + operation + "/" + std::to_string(bits) + "/" +
           std::to_string(blocks);
}

// Names the RSA part of the caller's-key floor; print() adds the text conversion's time to it.
std::string freshName(const char* operation, int bits, int blocks)
{
    return std::string("fresh_") + operation + "/" + std::to_string(bits) + "/" +
           std::to_string(blocks);
}

// Has no block count because it times a single operation; print() multiplies the time by the
// blocks of the row.
std::string bareName(const char* operation, int bits)
{
    return std::string("bare_") + operation + "/" + std::to_string(bits);
}

// The size is in bytes, not bits: one 2048-bit block is looked up as "to_hex/256".
std::string hexName(const char* conversion, int bytes)
{
    return std::string(conversion) + "/" + std::to_string(bytes);
}

std::string prepareName(int bits)
{
    return "default_prepare/" + std::to_string(bits);
}

std::string firstCallName(const char* keySource)
{
    return std::string("default_first_call/") + keySource;
}

std::string threadsName(const char* what)
{
    return std::string("threads_") + what;
}

// Zero or less means the server's own choice of threads and gives "keyd_tls_threads/default"; 1
// gives "keyd_tls_threads/1".
std::string keydTlsThreadsName(int tlsThreads)
{
    return "keyd_tls_threads/" + (tlsThreads > 0 ? std::to_string(tlsThreads) : "default");
}

std::string keydUnixUnderReplayName()
{
    return "keyd_unix_under_replay/8";
}

std::string keydLoadName(const char* transport, int clients)
{
    return std::string("keyd_load/") + transport + "/" + std::to_string(clients);
}

std::string keydFailoverName(const char* firstRoute)
{
    return std::string("keyd_failover/") + firstRoute;
}

// Returns the benchmark so that further settings can be chained. The name "min" must stay the same
// as the one ReportRuns compares with, or the minimum would be dropped along with the other
// aggregates.
benchmark::internal::Benchmark* withMinimum(benchmark::internal::Benchmark* benchmark)
{
    return benchmark->ComputeStatistics("min", [](const std::vector<double>& values) {
        // Dereferencing min_element of an empty vector would be undefined, hence the check.
        return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
    });
}

// The lists choose which rows print() writes, in their order; they do not choose which benchmarks
// run. A size or count that was not measured still gets a row.
RatioTable::RatioTable(std::vector<int> bits, std::vector<int> threadCounts, int defaultKeyBits,
                       std::vector<int> loadClients)
    : m_bits(std::move(bits)),
      m_threadCounts(std::move(threadCounts)),
      m_defaultKeyBits(defaultKeyBits),
      m_loadClients(std::move(loadClients))
{
}

// The benchmark library calls this before the first run, so the load average shows the machine
// before the benchmarks add their own load. The base class's answer, which tells whether to go on,
// is passed through.
bool RatioTable::ReportContext(const Context& context)
{
    m_loadAtStart = loadAverage();
    return ConsoleReporter::ReportContext(context);
}

// Prints the runs through the base class first, then stores what the final table needs. The key
// joins the benchmark's name and its thread count, as in "threads_crt_own@8", so that runs of one
// benchmark on different thread counts stay apart. A later run with the same key overwrites the
// earlier one.
void RatioTable::ReportRuns(const std::vector<Run>& runs)
{
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        // A failed run has no usable time, and the mean, median and deviation would overwrite the
        // figure under the same key, so only single runs and the minimum pass.
        if (run.error_occurred ||
            (run.run_type == Run::RT_Aggregate && run.aggregate_name != "min")) {
            continue;
        }
        // Keeps the largest count seen, for the heading; it starts at 1.
        if (run.repetitions > m_repetitions) {
            m_repetitions = static_cast<int>(run.repetitions);
        }
        Figure figure;
        // The adjusted time is per iteration in the run's own unit: 250 in microseconds becomes
        // 250000 ns.
        figure.nanoseconds = run.GetAdjustedRealTime() * nanosecondsPer(run.time_unit);
        for (const auto& counter : run.counters) {
            figure.counters[counter.first] = counter.second.value;
        }
        // 250000 ns per iteration gives 4000 a second. A time of 0 leaves the rate 0, which counts
        // as not run.
        figure.rate = figure.nanoseconds > 0 ? 1e9 / figure.nanoseconds : 0;
        // The minimum comes after the repetitions it sums up and replaces them.
        m_figures[run.run_name.function_name + "@" + std::to_string(run.threads)] = figure;
    }
}

// Must build the key the same way as ReportRuns does. The pointer leads into m_figures and stays
// valid while that entry exists, since a map does not move its elements; null means the benchmark
// did not run.
const RatioTable::Figure* RatioTable::find(const std::string& name, int threads) const
{
    const auto found = m_figures.find(name + "@" + std::to_string(threads));
    return found == m_figures.end() ? nullptr : &found->second;
}

// Looks at the single-threaded run only; the sections on several threads use find() with a count.
double RatioTable::time(const std::string& name) const
{
    const Figure* figure = find(name);
    return figure == nullptr ? 0 : figure->nanoseconds;
}

// Call it after the last run, since it reads only what ReportRuns has stored. Each section looks
// its figures up by name and works out its ratios on the spot, so a filtered run still prints
// complete tables with "-" in the gaps.
void RatioTable::print(std::ostream& out) const
{
    if (m_figures.empty()) {
        return;  // nothing ran, as when the benchmarks are only listed
    }
    out << "\nrsaapi benchmarks: each figure beside its floor, measured in the same run\n"
        << "machine: nproc " << std::thread::hardware_concurrency() << ", " << cpuModel() << ", "
        << OpenSSL_version(OPENSSL_VERSION) << "\n"
        << "load average (1, 5, 15 minutes): " << m_loadAtStart << " at the start, "
        << loadAverage() << " at the end\n"
        << "times per call, the least of " << m_repetitions << " repetition"
        << (m_repetitions == 1 ? "" : "s") << "; a ratio is figure / floor\n";

    out << "\nCaller's key: a call beside the work it cannot avoid (the key object built from the "
           "three texts,\nits RSA operations, the text conversion); target <= "
        << kCallerTarget << ". bare = the same number of RSA operations on a kept key object.\n";
    row(out, {{"call", 7},
              {"bits", 5},
              {"password", 9},
              {"time", 10},
              {"floor", 10},
              {"ratio", 6},
              {"target", 7},
              {"bare n,e,d", 10},
              {"/bare", 6},
              {"bare CRT", 10},
              {"/bare", 6}});
    for (const char* operation : {"encrypt", "decrypt"}) {
        // The two words differ in their first letter, which is enough to tell them apart.
        const bool encrypting = operation[0] == 'e';
        for (int bits : m_bits) {
            for (int blocks : {1, 10}) {
                // The size of the encrypted data, which is what the text conversion handles: 10
                // blocks at 2048 bits are 2560 bytes.
                const int bytes = blocks * bits / 8;
                const double call = time(callerName(operation, bits, blocks));
                // Encryption ends by writing its result as hexadecimal text and decryption begins
                // by reading it, so each floor holds only its own direction.
                const double conversion = time(hexName(encrypting ? "to_hex" : "from_hex", bytes));
                const double fresh = time(freshName(operation, bits, blocks));
                // Both parts must have run. With one missing, the sum would be too small and the
                // ratio would look like a missed target, so the floor becomes 0 and prints as "-".
                const double floor = fresh > 0 && conversion > 0 ? fresh + conversion : 0;
                const double bareNed =
                    blocks * time(bareName(encrypting ? "public" : "private_ned", bits));
                // The public operation has no CRT form, so encryption rows show "-" in the last
                // two columns.
                const double bareCrt =
                    encrypting ? 0 : blocks * time(bareName("private_crt", bits));
                row(out, {{operation, 7},
                          {std::to_string(bits), 5},
                          {password(blocks), 9},
                          {duration(call), 10},
                          {duration(floor), 10},
                          {ratio(quotient(call, floor)), 6},
                          {verdict(quotient(call, floor), kCallerTarget, true), 7},
                          {duration(bareNed), 10},
                          {ratio(quotient(call, bareNed)), 6},
                          {duration(bareCrt), 10},
                          {ratio(quotient(call, bareCrt)), 6}});
            }
        }
    }

    out << "\nDefault key (" << m_defaultKeyBits
        << " bits, prepared): a call beside its RSA operations on a kept key object (public; "
           "private\nwith CRT values) and the text conversion; target <= "
        << kDefaultTarget << ".\n";
    row(out, {{"call", 7},
              {"bits", 5},
              {"password", 9},
              {"time", 10},
              {"floor", 10},
              {"ratio", 6},
              {"target", 7}});
    for (const char* operation : {"encrypt", "decrypt"}) {
        const bool encrypting = operation[0] == 'e';
        for (int blocks : {1, 10}) {
            const int bytes = blocks * m_defaultKeyBits / 8;
            const double call = time(defaultName(operation, m_defaultKeyBits, blocks));
            // The bare time is for one block. Decryption is held to the CRT operation, the faster
            // private form, because the default key is prepared with CRT values.
            const double op =
                time(bareName(encrypting ? "public" : "private_crt", m_defaultKeyBits));
            const double conversion = time(hexName(encrypting ? "to_hex" : "from_hex", bytes));
            // For 10 blocks, an operation of 500 us and a conversion of 50 us make a floor of 5.05
            // ms, so the target of 1.15 allows about 5.81 ms.
            const double floor = op > 0 && conversion > 0 ? blocks * op + conversion : 0;
            row(out, {{operation, 7},
                      {std::to_string(m_defaultKeyBits), 5},
                      {password(blocks), 9},
                      {duration(call), 10},
                      {duration(floor), 10},
                      {ratio(quotient(call, floor)), 6},
                      {verdict(quotient(call, floor), kDefaultTarget, true), 7}});
        }
    }

    out << "\nThe crypto library's bare operations on a kept key object, one block each; "
           "preparing a key's texts\n(prime recovery and CRT values), once a process for the "
           "default key.\n";
    row(out, {{"bits", 5},
              {"public", 10},
              {"n,e,d", 10},
              {"CRT", 10},
              {"n,e,d/CRT", 9},
              {"prepare", 10},
              {"/CRT", 6}});
    for (int bits : m_bits) {
        const double ned = time(bareName("private_ned", bits));
        const double crt = time(bareName("private_crt", bits));
        const double prepare = time(prepareName(bits));
        // The last column tells how many CRT operations one preparation costs: 3 ms beside an
        // operation of 0.5 ms gives 6.000.
        row(out, {{std::to_string(bits), 5},
                  {duration(time(bareName("public", bits))), 10},
                  {duration(ned), 10},
                  {duration(crt), 10},
                  {ratio(quotient(ned, crt)), 9},
                  {duration(prepare), 10},
                  {ratio(quotient(prepare, crt)), 6}});
    }

    out << "\nThe hexadecimal text conversion alone (the library's, which formats each byte with "
           "snprintf),\nbeside a table lookup into a buffer made beforehand.\n";
    row(out, {{"conversion", 10}, {"bytes", 6}, {"library", 10}, {"table", 10}, {"ratio", 7}});
    for (const char* conversion : {"to_hex", "from_hex"}) {
        for (int bits : m_bits) {
            for (int blocks : {1, 10}) {
                const int bytes = blocks * bits / 8;
                const double library = time(hexName(conversion, bytes));
                // The first letter again picks the counterpart, 't' for to_hex and otherwise
                // from_hex. A ratio above 1 means that the table lookup is the faster one.
                const double table =
                    time(hexName(conversion[0] == 't' ? "table_to_hex" : "table_from_hex", bytes));
                row(out, {{conversion, 10},
                          {std::to_string(bytes), 6},
                          {duration(library), 10},
                          {duration(table), 10},
                          {ratio(quotient(library, table)), 7}});
            }
        }
    }

    out << "\nDecryption throughput on several threads, " << m_defaultKeyBits
        << " bits, 16-byte password, beside the crypto\nlibrary's on as many threads. scaling = "
           "throughput / throughput on 1 thread; relative = the\nlibrary's scaling / the crypto "
           "library's; target >= "
        << kScalingTarget << " on " << kScalingThreads << " threads.\n";
    // Each entry names the two benchmarks of one table, completed by threadsName(). In the last
    // entry both are the crypto library's, so there the "library" column holds the shared key
    // object.
    const struct {
        const char* title;
        const char* library;
        const char* crypto;
    } pairs[] = {
        {"default key beside CRT operations, a key object per thread", "default_decrypt",
         "crt_own"},
        {"caller's key beside n,e,d key objects built for each operation", "caller_decrypt",
         "fresh_decrypt"},
        {"(one shared CRT key object beside one per thread)", "crt_shared", "crt_own"},
    };
    for (const auto& pair : pairs) {
        out << "  " << pair.title << "\n";
        row(out, {{"threads", 7},
                  {"library", 10},
                  {"crypto", 10},
                  {"lib/crypto", 10},
                  {"scaling", 7},
                  {"crypto", 7},
                  {"relative", 8},
                  {"target", 7}});
        // The baselines for scaling. Without the run on 1 thread, the scaling columns show "-"
        // while the plain rates are still printed.
        const Figure* libraryOne = find(threadsName(pair.library), 1);
        const Figure* cryptoOne = find(threadsName(pair.crypto), 1);
        for (int threads : m_threadCounts) {
            const Figure* library = find(threadsName(pair.library), threads);
            const Figure* crypto = find(threadsName(pair.crypto), threads);
            const double libraryRate = library != nullptr ? library->rate : 0;
            const double cryptoRate = crypto != nullptr ? crypto->rate : 0;
            const double libraryScaling =
                quotient(libraryRate, libraryOne != nullptr ? libraryOne->rate : 0);
            const double cryptoScaling =
                quotient(cryptoRate, cryptoOne != nullptr ? cryptoOne->rate : 0);
            // With 7.2 for the library and 7.5 for the crypto library this is 0.960, which meets
            // 0.95 although neither reaches 8.
            const double relative = quotient(libraryScaling, cryptoScaling);
            // Rows for other thread counts pass an empty text, not "-", since they have no target
            // rather than no figure.
            row(out, {{std::to_string(threads), 7},
                      {rate(libraryRate), 10},
                      {rate(cryptoRate), 10},
                      {ratio(quotient(libraryRate, cryptoRate)), 10},
                      {ratio(libraryScaling), 7},
                      {ratio(cryptoScaling), 7},
                      {ratio(relative), 8},
                      {threads == kScalingThreads ? verdict(relative, kScalingTarget, false)
                                                  : std::string(),
                       7}});
        }
    }

    out << "\nThe default key's first call (" << m_defaultKeyBits
        << " bits), each in a fresh process, beside a later call, and beside\nwhat a first call "
           "costs without the preparation: the key request with a call with a caller's key.\n";
    row(out, {{"key request to", 22},
              {"first call", 10},
              {"later call", 10},
              {"/later", 7},
              {"request", 10},
              {"caller's", 10},
              {"/(request+caller's)", 19},
              {"prepared", 8}});
    // The first text completes the benchmark's name, the second is the label printed.
    const std::pair<const char*, const char*> sources[] = {
        {"in_process", "an in-process handler"},
        {"rsakeyd", "rsakeyd (Unix socket)"},
    };
    for (const auto& source : sources) {
        const Figure* first = find(firstCallName(source.first));
        if (first == nullptr) {
            row(out, {{source.second, 22}, {"-", 10}});
            continue;
        }
        // A counter that the benchmark did not set reads as 0. Looking it up with find() keeps the
        // stored figure unchanged, where operator[] would need a map it may write to.
        const auto counter = [first](const char* name) {
            const auto found = first->counters.find(name);
            return found == first->counters.end() ? 0.0 : found->second;
        };
        const double later = counter("later_ns");
        const double callers = counter("callers_key_ns");
        const double request = counter("request_ns");
        // The sum is used only when the request was measured; otherwise the ratio would compare
        // with the caller's-key call alone. A first call of 3 ms beside a request of 0.5 ms and a
        // call of 1.5 ms gives 1.500.
        row(out, {{source.second, 22},
                  {duration(first->nanoseconds), 10},
                  {duration(later), 10},
                  {ratio(quotient(first->nanoseconds, later)), 7},
                  {duration(request), 10},
                  {duration(callers), 10},
                  {ratio(quotient(first->nanoseconds, request > 0 ? request + callers : 0)), 19},
                  {counter("prepared") >= 1 ? "yes" : "no", 8}});
    }
    printKeyServer(out);
}

// The last part of print(), split off for the key server. Its load rows come from counters, since
// the time per iteration says nothing about single answers; only the table of routes uses the time
// itself.
void RatioTable::printKeyServer(std::ostream& out) const
{
    out << "\nrsakeyd under load: clients asking at once, each exchange a new connection (over TLS "
           "a new\nhandshake), through the command channel as the library asks; one run of each\n";
    row(out, {{"transport", 10},
              {"clients", 7},
              {"answers", 10},
              {"median", 10},
              {"p99", 10},
              {"failures", 8},
              {"goal", 24},
              {"", 7}});
    for (const char* transport : {"unix", "tls"}) {
        // Made a std::string because == on two char pointers would compare addresses, not text.
        const bool tls = std::string(transport) == "tls";
        for (const int clients : m_loadClients) {
            const Figure* figure = find(keydLoadName(transport, clients));
            if (figure == nullptr) {
                row(out, {{transport, 10}, {std::to_string(clients), 7}, {"-", 10}});
                continue;
            }
            const auto counter = [figure](const char* name) {
                const auto found = figure->counters.find(name);
                return found == figure->counters.end() ? 0.0 : found->second;
            };
            // Both stay empty for a client count without a goal. 8 clients are judged by answers a
            // second on either transport, and 256 by the 99th percentile on the Unix socket only.
            std::string goal;
            std::string met;
            if (clients == kLoadGoalClients) {
                const double target = tls ? kTlsGoalPerSecond : kUnixGoalPerSecond;
                goal = ">= " + rate(target);
                met = verdict(counter("answers_per_s"), target, false);
            } else if (!tls && clients == kLatencyGoalClients) {
                goal = "p99 < " + duration(kUnixP99GoalNs);
                met = verdict(counter("p99_ns"), kUnixP99GoalNs, true);
            }
            // Counters are doubles, so the failures are cast to print as a whole number.
            row(out, {{transport, 10},
                      {std::to_string(clients), 7},
                      {rate(counter("answers_per_s")), 10},
                      {duration(counter("median_ns")), 10},
                      {duration(counter("p99_ns")), 10},
                      {std::to_string(static_cast<long>(counter("failures"))), 8},
                      {goal, 24},
                      {met, 7}});
        }
    }

    out << "\nrsakeyd's TLS threads: 8 client hosts (127.0.0.1 to .8) at once over TLS, a new "
           "handshake\neach; and 4 Unix clients while 8 loops replay a valid X25519 ClientHello to "
           "the TLS port\n(of a server with a 4096-bit RSA key: a signature each)\n";
    row(out, {{"load", 28},
              {"answers", 10},
              {"median", 10},
              {"p99", 10},
              {"failures", 8},
              {"goal", 24},
              {"", 7}});
    // Fetched before the loop because the row for the default threads is judged against it.
    const Figure* oneThread = find(keydTlsThreadsName(1));
    // Unlike the lambda in the loop above, this one takes the figure as an argument and accepts
    // null, so a load that did not run needs no row of its own kind.
    const auto counterOf = [](const Figure* figure, const char* name) {
        if (figure == nullptr) {
            return 0.0;
        }
        const auto found = figure->counters.find(name);
        return found == figure->counters.end() ? 0.0 : found->second;
    };
    const std::tuple<std::string, std::string> loads[] = {
        {keydTlsThreadsName(1), "tls, --tls-threads 1"},
        {keydTlsThreadsName(0), "tls, default threads"},
        {keydUnixUnderReplayName(), "unix, under the replay"},
    };
    for (const auto& [name, label] : loads) {
        const Figure* figure = find(name);
        std::string goal;
        std::string met;
        if (name == keydTlsThreadsName(0)) {
            // The goal is relative to this machine: 600 answers a second on one thread ask for
            // 1200 with the default threads. The one-thread row is the baseline and has no goal.
            const double target = 2 * counterOf(oneThread, "answers_per_s");
            goal = ">= 2 x one thread";
            met = verdict(counterOf(figure, "answers_per_s"), target, false);
        } else if (name == keydUnixUnderReplayName()) {
            goal = "p99 < " + duration(kUnixUnderReplayP99GoalNs);
            met = verdict(counterOf(figure, "p99_ns"), kUnixUnderReplayP99GoalNs, true);
        }
        row(out, {{label, 28},
                  {rate(counterOf(figure, "answers_per_s")), 10},
                  {duration(counterOf(figure, "median_ns")), 10},
                  {duration(counterOf(figure, "p99_ns")), 10},
                  {std::to_string(static_cast<long>(counterOf(figure, "failures"))), 8},
                  {goal, 24},
                  {met, 7}});
    }

    out << "\nThe key through two routes, the second an rsakeyd over its Unix socket: one request, "
           "by the\nfirst route (timeout=5; stalled: timeout=1)\n";
    row(out, {{"first route", 36}, {"time to the key", 16}});
    // The first entry is the baseline: what the other rows take beyond it is the cost of giving up
    // on the first route.
    const std::pair<const char*, const char*> routes[] = {
        {"live_only", "none (the live route alone)"},
        {"dead_unix", "a Unix socket nobody listens on"},
        {"dead_tcp", "a loopback port nobody listens on"},
        {"stalled_unix", "a Unix socket that never accepts"},
    };
    for (const auto& each : routes) {
        // A route that was not measured passes 0, which duration() prints as "-".
        const Figure* figure = find(keydFailoverName(each.first));
        row(out, {{each.second, 36}, {duration(figure != nullptr ? figure->nanoseconds : 0), 16}});
    }
}

}  // namespace rsaapi_bench
