// The benchmarks' report: passes every run on to the console reporter (progress, on the stream it
// is given) and keeps each figure, so that at the end each figure is printed beside its floor from
// the same run, as a ratio. When runs are repeated a figure is their minimum time (the run least
// disturbed by the rest of the machine), which every benchmark computes (withMinimum). Used on
// one thread.
#ifndef RSAAPI_BENCH_RATIO_TABLE_H
#define RSAAPI_BENCH_RATIO_TABLE_H

#include <benchmark/benchmark.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace rsaapi_bench {

// The benchmarks' names, which the table looks its figures up by.
std::string callerName(const char* operation, int bits, int blocks);   // the library, caller's key
std::string defaultName(const char* operation, int bits, int blocks);  // the library, default key
std::string freshName(const char* operation, int bits, int blocks);    // key object built + ops
std::string bareName(const char* operation, int bits);         // one operation on a kept key object
std::string hexName(const char* conversion, int bytes);        // text conversion of `bytes` bytes
std::string prepareName(int bits);                             // preparing a key's texts
std::string firstCallName(const char* keySource);              // the default key's first call
std::string threadsName(const char* what);                     // throughput on several threads
std::string keydLoadName(const char* transport, int clients);  // rsakeyd under load
std::string keydFailoverName(const char* firstRoute);          // the key through a second route
std::string keydTlsThreadsName(int tlsThreads);  // TLS from many hosts (0: default threads)
std::string keydUnixUnderReplayName();           // Unix clients while hellos are replayed

// Adds the "min" statistic, which the table takes its figures from, to a benchmark.
benchmark::internal::Benchmark* withMinimum(benchmark::internal::Benchmark* benchmark);

class RatioTable : public benchmark::ConsoleReporter {
public:
    RatioTable(std::vector<int> bits, std::vector<int> threadCounts, int defaultKeyBits,
               std::vector<int> loadClients);

    bool ReportContext(const Context& context) override;
    void ReportRuns(const std::vector<Run>& runs) override;

    // Writes the table of ratios; figures that were not run (filtered out) show as "-".
    void print(std::ostream& out) const;

private:
    void printKeyServer(std::ostream& out) const;

    struct Figure {
        double nanoseconds =
            0;            // real time per iteration; on several threads, per iteration of any
        double rate = 0;  // iterations per second, of all threads together
        std::map<std::string, double> counters;
    };

    const Figure* find(const std::string& name, int threads = 1) const;
    double time(const std::string& name) const;  // 0 when not run

    std::vector<int> m_bits;
    std::vector<int> m_threadCounts;
    int m_defaultKeyBits;
    std::vector<int> m_loadClients;
    int m_repetitions = 1;
    std::string m_loadAtStart;
    std::map<std::string, Figure> m_figures;
};

}  // namespace rsaapi_bench

#endif  // RSAAPI_BENCH_RATIO_TABLE_H
