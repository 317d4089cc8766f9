/*
 * Builds request frames, carries them over Unix or loopback TCP sockets and takes the answers
 * apart again. The connect helpers give StreamClient a descriptor or -1, and its methods treat -1
 * as not connected. fetchKey() shows the whole path: connect, send, read until the server closes,
 * parse the frame, decode the key. askChannelForKey() asks through CAsnPhyCmd instead and needs no
 * frame of its own.
 */
#include "support/keyd_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "key_server_target.h"
#include "support/octets_text.h"

// The message library's header last: it brings macros of its own.
#include "security_messages.h"

namespace rsaapi_test {
namespace {

int connectUnix(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero: with the 108 bytes Linux gives sun_path,
    // 107 characters fit and 108 do not.
    if (path.size() >= sizeof address.sun_path) {
        ::close(fd);
        return -1;
    }
    // The terminating zero is not copied, as the address was zeroed above.
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close may change errno, and fetchKey() builds its message from the errno of the failed
        // connect.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int connectLoopback(std::uint16_t port, std::uint8_t fromHost = 1)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (fromHost != 1) {
        struct sockaddr_in from {};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + fromHost);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
    }
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

UnixClient::UnixClient(const std::string& path) : StreamClient(connectUnix(path))
{
}

TcpClient::TcpClient(std::uint16_t port) : StreamClient(connectLoopback(port))
{
}

TcpClient::TcpClient(std::uint16_t port, std::uint8_t fromHost)
    : StreamClient(connectLoopback(port, fromHost))
{
}

StreamClient::~StreamClient()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// The source is left with -1, so that only one of the two objects closes the descriptor.
StreamClient::StreamClient(StreamClient&& other) noexcept : m_fd(std::exchange(other.m_fd, -1))
{
}

bool StreamClient::send(const std::string& bytes)
{
    std::size_t sent = 0;
    while (m_fd >= 0 && sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error result; without it
        // SIGPIPE could end the test program. A call may take only part of the bytes, hence the
        // offset.
        const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    // Sending an empty string succeeds on a connected client and fails on an unconnected one.
    return m_fd >= 0;
}

void StreamClient::shutdownWrite()
{
    if (m_fd >= 0) {
        ::shutdown(m_fd, SHUT_WR);
    }
}

StreamClient::Received StreamClient::readToEnd(std::chrono::milliseconds bound)
{
    Received received;
    // One deadline covers the whole read, so a server that trickles bytes cannot stretch the
    // bound.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (m_fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // When time runs out the bytes so far are returned with closed still false, which is
            // how a caller tells a partial answer from a finished one.
            return received;
        }
        struct pollfd wait {
            m_fd, POLLIN, 0
        };
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return received;
        }
        char chunk[4096];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            received.closed = true;  // the end of the stream, or a reset
            return received;
        }
        received.bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return received;
}

std::string emptyRequestBody()
{
    const asn_security::AsnGetRsaKeyReq request;
    std::string body;
    if (!rsaapi_wire::encodeMessage(request, body)) {
        return std::string();
    }
    return body;
}

std::string requestBytesWithBody(const std::string& body, std::uint32_t command)
{
    // The target is fixed at {3000, 0} and the body is taken as given, so a test can send one that
    // does not decode.
    rsaapi_wire::Frame frame;
    frame.kind = rsaapi_wire::FrameKind::request;
    frame.command = command;
    frame.processType = 3000;
    frame.instance = 0;
    frame.body = body;
    return rsaapi_wire::encodeFrame(frame);
}

std::string requestBytes(std::uint32_t command, std::uint16_t processType, std::uint16_t instance)
{
    rsaapi_wire::Frame frame;
    frame.kind = rsaapi_wire::FrameKind::request;
    frame.command = command;
    frame.processType = processType;
    frame.instance = instance;
    frame.body = emptyRequestBody();
    return rsaapi_wire::encodeFrame(frame);
}

bool parseAnswer(const std::string& bytes, rsaapi_wire::Frame& frame)
{
    rsaapi_wire::FrameReader reader;
    std::size_t consumed = 0;
    // The consumed count must equal the input's size: a whole frame followed by even one more byte
    // is refused, as is a frame of another kind. `frame` is written only on success.
    if (reader.feed(bytes.data(), bytes.size(), consumed) !=
            rsaapi_wire::FrameReader::State::complete ||
        consumed != bytes.size() || reader.frame().kind != rsaapi_wire::FrameKind::answer) {
        return false;
    }
    frame = reader.frame();
    return true;
}

bool keyOfAnswer(const std::string& body, RsaKey& key)
{
    asn_security::AsnGetRsaKeyRsp answer;
    if (!rsaapi_wire::decodeMessage(body, answer)) {
        return false;
    }
    // Both parts carry the same modulus; the key is made of the private part's.
    if (textOf(answer.publicKey.modulus) != textOf(answer.privateKey.modulus)) {
        // On this path `key` is left as it was, because the fields are set only after the check.
        return false;
    }
    key.modulus = textOf(answer.privateKey.modulus);
    key.publicExponent = textOf(answer.publicKey.exponent);
    key.privateExponent = textOf(answer.privateKey.exponent);
    return true;
}

KeyFetch fetchKey(const std::string& socketPath, std::chrono::milliseconds bound,
                  const std::string& request)
{
    KeyFetch fetch;
    UnixClient client(socketPath);
    if (!client.connected()) {
        // errno is read before any other call on this path can replace it.
        fetch.problem = "cannot connect: " + std::string(std::strerror(errno));
        return fetch;
    }
    if (!client.send(request)) {
        fetch.problem = "cannot send the request";
        return fetch;
    }
    const UnixClient::Received received = client.readToEnd(bound);
    // The end of the stream marks the end of the answer, so a server that answers but keeps the
    // connection open counts as not answering.
    if (!received.closed) {
        fetch.problem = "no whole answer within the bound";
        return fetch;
    }
    if (!parseAnswer(received.bytes, fetch.answer)) {
        fetch.problem =
            "not one whole answer frame (" + std::to_string(received.bytes.size()) + " bytes)";
        return fetch;
    }
    fetch.answered = true;
    fetch.status = fetch.answer.status;
    // An answer with a status other than 0 still counts as answered, but its body is not decoded.
    // hasKey is also false when the status is 0 and the body holds no usable key.
    fetch.hasKey = fetch.status == 0 && keyOfAnswer(fetch.answer.body, fetch.key);
    return fetch;
}

ChannelKey askChannelForKey(const CProcID& target, int timeoutSeconds)
{
    const asn_security::AsnGetRsaKeyReq request;
    asn_security::AsnGetRsaKeyRsp response;
    ChannelKey got;
    got.result = CAsnPhyCmd::Exec(rsaapi_wire::kCommandGetRsaKey, request, response, target,
                                  timeoutSeconds, 0, 0);
    // The pointer tells a modulus that is absent from one that is present but empty, which the
    // text alone may not show.
    const char* modulus = response.privateKey.modulus;
    got.hasModulus = modulus != nullptr;
    got.modulus = textOf(response.privateKey.modulus);
    return got;
}

std::uint16_t tlsPortInStartRecord(const std::string& log, const std::string& address)
{
    const std::size_t record = log.find("listening on ");
    const std::string listen = "tls:" + address + ":";
    // The search starts at the record, so an address named earlier in the log is not taken.
    // Without a record, `at` becomes npos and the function returns 0.
    const std::size_t at = record == std::string::npos ? record : log.find(listen, record);
    // A line end between the record and the address means that the address belongs to a later
    // line. When the log has no further line end, find gives npos, which is not below `at`.
    if (at == std::string::npos || log.find('\n', record) < at) {
        return 0;
    }
    unsigned long port = 0;
    for (std::size_t i = at + listen.size();
         i < log.size() && std::isdigit(static_cast<unsigned char>(log[i])) && port <= 65535; ++i) {
        port = port * 10 + static_cast<unsigned long>(log[i] - '0');
    }
    return port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

}  // namespace rsaapi_test
