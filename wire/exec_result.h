// The results this project's command channel gives a caller's Exec besides 0, each for one cause
// (the README has the operator's table; the stand-in's CAsnPhyCmd names them as its own
// constants, CAsnPhyCmd::kNotAllowed), and the result a caller gets for an answer's status.
// Shared by the channel and by the programs that speak with it or name its results. Stateless.
#ifndef RSAAPI_WIRE_EXEC_RESULT_H
#define RSAAPI_WIRE_EXEC_RESULT_H

#include <cstdint>

namespace rsaapi_wire {
namespace exec_result {

// No handler is registered for the target and command, and routing is switched off
// (RSAAPI_ROUTES set but empty).
constexpr unsigned long kNoHandler = 0xFFFF0001UL;
// The routes file has no line for the target.
constexpr unsigned long kNoRoute = 0xFFFF0002UL;
// The routes file does not exist.
constexpr unsigned long kRoutesMissing = 0xFFFF0003UL;
// The routes file exists but cannot be read (permissions, a directory, over 1 MiB).
constexpr unsigned long kRoutesUnreadable = 0xFFFF0004UL;
// A line of the routes file is not a valid route; a log record names the file and line.
constexpr unsigned long kRoutesMalformed = 0xFFFF0005UL;
// Nothing accepts connections at the route's address, or the caller may not connect.
constexpr unsigned long kCannotConnect = 0xFFFF0006UL;
// Connecting, sending and waiting for the whole answer took longer than allowed.
constexpr unsigned long kTimedOut = 0xFFFF0007UL;
// The peer closed the connection, or it broke, before the whole answer arrived.
constexpr unsigned long kPeerClosed = 0xFFFF0008UL;
// The answer is not a valid frame, is for another command or target, carries an unknown
// status or bytes after it, or its body does not decode into the response.
constexpr unsigned long kProtocolError = 0xFFFF0009UL;
// The server refused the caller (it is not in the server's allow lists).
constexpr unsigned long kNotAllowed = 0xFFFF000AUL;
// The server has no key to answer with.
constexpr unsigned long kNoKey = 0xFFFF000BUL;
// The server does not serve this command.
constexpr unsigned long kNotServed = 0xFFFF000CUL;
// The server found the request invalid.
constexpr unsigned long kBadRequest = 0xFFFF000DUL;
// The request does not encode, or not within a frame, or its command exceeds 32 bits.
constexpr unsigned long kRequestNotEncodable = 0xFFFF000EUL;
// TLS routes. Each failure also writes an error record that says why.
// The TLS handshake did not complete: no common protocol version or cipher suite, the peer
// does not speak TLS, or it closed the connection during the handshake.
constexpr unsigned long kTlsHandshakeFailed = 0xFFFF000FUL;
// The server refused the certificate this process presented (another authority, expired,
// revoked, or none).
constexpr unsigned long kCertificateRefusedByServer = 0xFFFF0010UL;
// The server's certificate failed verification: not from the route's authority, expired, or
// not naming the route's host.
constexpr unsigned long kServerCertificateRefused = 0xFFFF0011UL;
// The route's ca, cert or key file cannot be read or used, or the key does not match the
// certificate.
constexpr unsigned long kTlsFilesUnusable = 0xFFFF0012UL;
// The TLS library cannot set up in this process (out of memory, or of thread-local storage),
// whatever the route's files.
constexpr unsigned long kTlsUnavailable = 0xFFFF0013UL;

}  // namespace exec_result

// The result a caller's Exec gets for an answer of `status` (an AnswerStatus, frame.h): 0 for
// ok, the code of that refusal (exec_result::kNotAllowed, ...), kProtocolError for a status the
// channel does not know.
unsigned long resultOfStatus(std::uint32_t status);

}  // namespace rsaapi_wire

#endif  // RSAAPI_WIRE_EXEC_RESULT_H
