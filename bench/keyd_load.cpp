/*
 * Puts a key server under load from many threads and reports rate and latency figures. runKeyLoad
 * holds its threads at a shared future, sets the deadline and releases them together; each then
 * repeats requestKey in askUntil and writes to a record of its own, so the loop needs no lock. The
 * records are merged only after the threads are joined. StalledListener is independent of this and
 * holds a socket that accepts nothing.
 */
#include "keyd_load.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "in_process_key_server.h"

namespace rsaapi_bench {
namespace {

using Clock = std::chrono::steady_clock;

// Room for the latencies a thread records without growing its vector during the load.
constexpr std::size_t kReservedLatencies = 1 << 16;
// Connections that wait in the stalled listener's queue.
constexpr int kStalledBacklog = 64;

struct ClientRecord {
    std::vector<double> latencies;
    long failures = 0;
};

// `deadline` is a reference because it gets its real value after the threads have started; it may
// be read only after start.wait() returns.
void askUntil(const std::shared_future<void>& start, Clock::time_point& deadline,
              ClientRecord& record)
{
    record.latencies.reserve(kReservedLatencies);
    start.wait();
    for (;;) {
        const Clock::time_point before = Clock::now();
        // Checked only between requests, so one begun just before the deadline still finishes and
        // is counted.
        if (before >= deadline || record.failures >= kMaxLoadFailures) {
            return;
        }
        if (requestKey() == 0) {
            record.latencies.push_back(
                std::chrono::duration<double, std::nano>(Clock::now() - before).count());
        } else {
            ++record.failures;
        }
    }
}

bool unixAddress(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The terminating null must fit too, so a path as long as sun_path is refused rather than cut.
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A Unix socket listening at `path` with `backlog`; -1 on failure.
int listeningUnixSocket(const std::string& path, int backlog)
{
    sockaddr_un address;
    if (!unixAddress(path, address)) {
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    ::unlink(path.c_str());
    // bind fails if a file already exists at the path, so a leftover one is removed first.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

LoadFigures runKeyLoad(int clients, std::chrono::milliseconds duration)
{
    std::promise<void> go;
    const std::shared_future<void> start = go.get_future().share();
    Clock::time_point deadline = Clock::time_point::max();
    // Sized before the threads start and not resized afterwards, as each thread keeps a reference
    // to its element.
    std::vector<ClientRecord> records(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    threads.reserve(records.size());
    for (ClientRecord& record : records) {
        threads.emplace_back(askUntil, start, std::ref(deadline), std::ref(record));
    }
    // Every thread exists before the clock starts; the deadline is written before they see it.
    const Clock::time_point began = Clock::now();
    deadline = began + duration;
    go.set_value();
    for (std::thread& thread : threads) {
        thread.join();
    }

    LoadFigures figures;
    // Taken after the joins, so it includes requests that ran past the deadline and can exceed
    // `duration`.
    figures.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::vector<double> all;
    for (const ClientRecord& record : records) {
        all.insert(all.end(), record.latencies.begin(), record.latencies.end());
        figures.failures += record.failures;
    }
    figures.answers = static_cast<long>(all.size());
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        figures.medianNs = all[all.size() / 2];
        // With 1000 latencies this is index 990 of the sorted list, with 50 it is index 49.
        // Without any answers both figures stay 0.
        figures.p99Ns = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return figures;
}

StalledListener::StalledListener(const std::string& path) : m_path(path)
{
    // On failure this is -1: listening() is then false and the destructor leaves the path alone.
    m_fd = listeningUnixSocket(path, kStalledBacklog);
}

StalledListener::~StalledListener()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
}

}  // namespace rsaapi_bench
