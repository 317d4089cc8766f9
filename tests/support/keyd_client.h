// Clients of rsakeyd for tests, speaking the frame by hand: a Unix socket with bounded reads, the
// bytes of requests, and the reading of answers. Every wait is bounded.
#ifndef RSAAPI_TESTS_KEYD_CLIENT_H
#define RSAAPI_TESTS_KEYD_CLIENT_H

#include <chrono>
#include <cstdint>
#include <string>

#include "asn_phy_cmd.h"
#include "frame.h"
#include "key_server_target.h"
#include "rsaapi.h"

namespace rsaapi_test {

// How long a well-behaved client may wait for its answer while the server is under abuse. A
// bound, not an expectation: it is served at once when all is well.
constexpr std::chrono::seconds kServedBound{2};

// A stream connection, closed when it ends.
class StreamClient {
public:
    ~StreamClient();
    StreamClient(StreamClient&& other) noexcept;
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;
    StreamClient& operator=(StreamClient&&) = delete;

    bool connected() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // Sends all of `bytes`; false when the connection fails.
    bool send(const std::string& bytes);
    // Ends the sending side: the server reads the end of the stream.
    void shutdownWrite();

    struct Received {
        std::string bytes;
        bool closed = false;  // the server closed the connection within the bound
    };
    // Reads until the server closes the connection, at most `bound`.
    Received readToEnd(std::chrono::milliseconds bound);

protected:
    explicit StreamClient(int fd) : m_fd(fd) {}

private:
    int m_fd = -1;
};

// A stream connection to a Unix socket.
class UnixClient : public StreamClient {
public:
    // Connects to `path` (blocking); see connected().
    explicit UnixClient(const std::string& path);
};

// A TCP connection to a port of 127.0.0.1 (and nowhere else).
class TcpClient : public StreamClient {
public:
    // Connects (blocking); see connected().
    explicit TcpClient(std::uint16_t port);
    // The same from 127.0.0.`fromHost` (2 for 127.0.0.2), another source to the server.
    TcpClient(std::uint16_t port, std::uint8_t fromHost);
};

// The bytes of a request frame; by default FRAME_CMD_GET_RSAKEY to {3000, 0} with the DER of an
// empty AsnGetRsaKeyReq.
std::string requestBytes(std::uint32_t command = rsaapi_wire::kCommandGetRsaKey,
                         std::uint16_t processType = 3000, std::uint16_t instance = 0);
std::string requestBytesWithBody(const std::string& body,
                                 std::uint32_t command = rsaapi_wire::kCommandGetRsaKey);
// The DER of an empty AsnGetRsaKeyReq.
std::string emptyRequestBody();

// Reads `bytes` as exactly one whole answer frame.
bool parseAnswer(const std::string& bytes, rsaapi_wire::Frame& frame);
// The key an answer's body carries; false when it does not decode.
bool keyOfAnswer(const std::string& body, RsaKey& key);

// One well-behaved exchange on a fresh connection.
struct KeyFetch {
    bool answered = false;  // a whole answer frame came back within the bound
    std::uint32_t status = 0xFFFFFFFF;
    bool hasKey = false;
    RsaKey key;
    rsaapi_wire::Frame answer;
    std::string problem;  // why not answered
};
KeyFetch fetchKey(const std::string& socketPath, std::chrono::milliseconds bound = kServedBound,
                  const std::string& request = requestBytes());

// One key request through the command channel, as the key manager sends it: FRAME_CMD_GET_RSAKEY
// to `target`, with an empty AsnGetRsaKeyReq. Safe from any thread, as the channel is.
struct ChannelKey {
    unsigned long result = 0;  // what CAsnPhyCmd::Exec returned
    bool hasModulus = false;   // the answer carried a modulus
    std::string modulus;
};
ChannelKey askChannelForKey(const CProcID& target = CProcID(3000, 0), int timeoutSeconds = 60);

// The TLS port at `address` (127.0.0.1, [::1]) that the start record in a server's `log` names
// (the one the system chose for tls:ADDRESS:0); 0 when it names none.
std::uint16_t tlsPortInStartRecord(const std::string& log, const std::string& address);

}  // namespace rsaapi_test

#endif  // RSAAPI_TESTS_KEYD_CLIENT_H
