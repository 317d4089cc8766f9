/*
 * Plays the far end of a Unix stream socket for tests of the channel. A forked child accepts
 * connections one at a time, reads a request if the script asks for it, sends the scripted reply
 * in pieces, and closes or holds the connection. The socket already listens before the fork, so a
 * client can connect as soon as the constructor returns. Further helpers build answer frames for
 * such scripts, leave behind a socket or FIFO that nobody serves, and put a time bound on a call
 * that may block on a FIFO.
 */
#include "support/channel_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "key_server_target.h"
#include "security_messages.h"
#include "support/parent_death.h"

namespace rsaapi_test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kKeyServerType = 3000;
// How long the peer waits for a request before it treats the connection as silent.
constexpr int kPeerReadMilliseconds = 10000;

// Reads errno, so nothing that can change it may run between the failed call and this one; callers
// that close a descriptor first save and restore it.
[[noreturn]] void systemFailure(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_un addressOf(const std::string& socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as the array is refused too: one byte must remain for the terminating zero,
    // which the zeroed structure supplies.
    if (socketPath.size() >= sizeof address.sun_path) {
        throw std::invalid_argument("socket path too long: " + socketPath);
    }
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    return address;
}

int listenOn(const std::string& socketPath)
{
    // Done before the socket is opened, so that a path too long throws while there is no
    // descriptor to leak.
    const sockaddr_un address = addressOf(socketPath);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        systemFailure("socket");
    }
    ::unlink(socketPath.c_str());
    // bind fails on an existing path even if nobody listens there, hence the unlink before it. The
    // backlog lets clients connect before the peer accepts them.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        systemFailure("bind/listen");
    }
    return fd;
}

void writeAll(int fd, const char* bytes, std::size_t size)
{
    while (size > 0) {
        // Without MSG_NOSIGNAL, a client that has closed its end would kill the peer with SIGPIPE,
        // and later connections would find nobody.
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // the channel gave up; nothing to tell
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Reads one request frame, waiting at most kPeerReadMilliseconds between pieces.
bool readRequest(int fd, rsaapi_wire::FrameReader& reader)
{
    char chunk[1024];
    while (reader.state() == rsaapi_wire::FrameReader::State::incomplete) {
        pollfd entry{fd, POLLIN, 0};
        // A timeout and a poll error both count as no request.
        if (::poll(&entry, 1, kPeerReadMilliseconds) <= 0) {
            return false;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        std::size_t used = 0;
        reader.feed(chunk, static_cast<std::size_t>(n), used);
    }
    // The loop also ends when the reader reaches a state other than complete, which gives false
    // here.
    return reader.state() == rsaapi_wire::FrameReader::State::complete;
}

// Runs in the child until it is killed, a failed accept ends it, or an exception leaves the loop.
[[noreturn]] void servePeer(int listenFd, const PeerScript& script)
{
    if (script.neverAccept) {
        for (;;) {
            ::pause();
        }
    }
    // Descriptors kept here stay open until the process dies, so those clients see no end of
    // stream after the reply.
    std::vector<int> held;
    for (;;) {
        const int fd = ::accept(listenFd, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            ::_exit(3);
        }
        rsaapi_wire::FrameReader reader;
        const bool haveRequest = script.readRequest && readRequest(fd, reader);
        // The script's function gets null when no request was asked for or none arrived whole;
        // without a function nothing is sent.
        const std::string reply =
            script.reply ? script.reply(haveRequest ? &reader.frame() : nullptr) : std::string();
        const int pieces = script.pieces > 0 ? script.pieces : 1;
        // Rounded up: 10 bytes in 3 pieces give 12 / 3 = 4, sent as 4, 4 and 2. Short replies can
        // take fewer pieces than asked: 5 bytes in 4 go as 2, 2 and 1. An empty reply gives a step
        // of 0, but then the loop does not run.
        const std::size_t pieceBytes = (reply.size() + pieces - 1) / pieces;
        for (std::size_t at = 0; at < reply.size(); at += pieceBytes) {
            if (at > 0 && script.pauseMilliseconds > 0) {
                ::usleep(static_cast<useconds_t>(script.pauseMilliseconds) * 1000);
            }
            writeAll(fd, reply.data() + at, std::min(pieceBytes, reply.size() - at));
        }
        if (script.holdOpen) {
            held.push_back(fd);
        } else {
            ::close(fd);
        }
    }
}

std::string answerFrame(std::uint32_t status, std::string body)
{
    rsaapi_wire::Frame frame;
    frame.kind = rsaapi_wire::FrameKind::answer;
    frame.command = rsaapi_wire::kCommandGetRsaKey;
    frame.processType = kKeyServerType;
    frame.instance = 0;
    frame.status = status;
    frame.body = std::move(body);
    return rsaapi_wire::encodeFrame(frame);
}

}  // namespace

ChannelPeer::ChannelPeer(const std::string& socketPath, PeerScript script)
{
    const int listenFd = listenOn(socketPath);
    // Taken before the fork, because getpid in the child would return the child's own number.
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid < 0) {
        const int error = errno;
        ::close(listenFd);
        errno = error;
        systemFailure("fork");
    }
    if (m_pid == 0) {
        dieWithParent(parent);
        // The child never returns into the test.
        try {
            // An exception, from the script's reply function for instance, must not unwind into
            // the copied test. It is swallowed, and _exit then ends the child without running the
            // exit handlers inherited from the test process.
            servePeer(listenFd, script);
        } catch (...) {
        }
        ::_exit(4);
    }
    ::close(listenFd);
}

// The child has no orderly way to finish, so it is killed, then waited for so that no zombie
// remains.
ChannelPeer::~ChannelPeer()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// The modulus goes into both halves of the answer. Throws if the message does not encode.
std::string keyAnswer(const RsaKey& key)
{
    asn_security::AsnGetRsaKeyRsp response;
    response.publicKey.modulus.Set(key.modulus.data(), key.modulus.size());
    response.publicKey.exponent.Set(key.publicExponent.data(), key.publicExponent.size());
    response.privateKey.modulus.Set(key.modulus.data(), key.modulus.size());
    response.privateKey.exponent.Set(key.privateExponent.data(), key.privateExponent.size());
    std::string body;
    if (!rsaapi_wire::encodeMessage(response, body)) {
        throw std::runtime_error("key answer does not encode");
    }
    return answerFrame(0, body);
}

std::string statusAnswer(rsaapi_wire::AnswerStatus status)
{
    return answerFrame(static_cast<std::uint32_t>(status), std::string());
}

// Closing the descriptor leaves the socket file in place, so a later connect finds the path but is
// refused.
void makeDeadSocket(const std::string& socketPath)
{
    ::close(listenOn(socketPath));
}

bool makeFifo(const std::string& path)
{
    return ::mkfifo(path.c_str(), 0600) == 0;
}

// Returns whether the call ended within the bound by itself; one that had to be released from the
// FIFO still gives false. With a bound of 5 seconds, the release is tried for about 5 more before
// the process aborts.
bool endsWithin(const std::function<void()>& call, const std::string& fifo,
                std::chrono::seconds bound)
{
    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    std::thread thread([&call, &ended] {
        call();
        ended.set_value();
    });
    const bool inTime = done.wait_for(bound) == std::future_status::ready;
    // Whoever waits on the FIFO, to open it or for its first bytes, sees a writer come and go.
    // A reader that has not opened it yet makes the open fail with ENXIO: it is tried again.
    const auto giveUp = std::chrono::steady_clock::now() + bound;
    while (!inTime && done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > giveUp) {
            // Stuck elsewhere: ending the test process is a failure, never a hang.
            std::fprintf(stderr, "the call stuck on %s did not end\n", fifo.c_str());
            // The stuck thread cannot be joined, and leaving it running would let it use the
            // promise on this stack frame after the return.
            std::abort();
        }
        // O_NONBLOCK keeps this open from blocking in turn when the FIFO has no reader.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
            ::close(writer);
        }
    }
    thread.join();
    return inTime;
}

}  // namespace rsaapi_test
