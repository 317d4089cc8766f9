// For tests that stand in for a service manager: the listening sockets it holds and hands over,
// and the datagram socket it reads notifications on (NOTIFY_SOCKET), in a scratch folder. Every
// wait is bounded. One thread uses one holder.
#ifndef RSAAPI_TESTS_MANAGER_SOCKETS_H
#define RSAAPI_TESTS_MANAGER_SOCKETS_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace rsaapi_test {

// A descriptor of the test, closed when the holder ends.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// A socket of `type` bound to `path`, listening (with `backlog`) when it is a stream socket; -1
// on failure.
int unixSocket(const std::string& path, int type, int backlog = 16);

// The datagram socket a service manager listens on for notifications, in the scratch folder.
class NotifySocket {
public:
    explicit NotifySocket(const ScratchDir& dir);
    bool ok() const { return m_fd.get() >= 0; }
    std::string variable() const { return "NOTIFY_SOCKET=" + m_path; }

    // The next message within `bound`; empty when none came.
    std::string next(std::chrono::milliseconds bound);
    // Reads messages until one holds `text`, each within `bound` (generous, for slow builds);
    // that one, or empty.
    std::string awaitMessage(const std::string& text,
                             std::chrono::milliseconds bound = std::chrono::seconds(20));
    // Every message read so far, for failure messages.
    const std::string& seen() const { return m_seen; }

    // Fills the socket's queue, as a manager that reads nothing lets it fill: sends from
    // senders of its own until a new sender's first message is not taken. The number sent, or
    // -1 when it could not fill it.
    int fill();
    // Reads what is queued, without waiting; the number of messages, which it notes as seen.
    int drain();
    // The server's messages among those drained.
    const std::vector<std::string>& drained() const { return m_drained; }

private:
    static constexpr int kMaxFillers = 64;
    static constexpr int kMaxFillerMessages = 100000;

    std::string m_path;
    Descriptor m_fd;
    std::string m_seen;
    std::vector<std::unique_ptr<Descriptor>> m_fillers;
    std::vector<std::string> m_drained;
};

}  // namespace rsaapi_test

#endif  // RSAAPI_TESTS_MANAGER_SOCKETS_H
