// The TLS connection's BIO over a socket of system_socket.h: OpenSSL's own socket BIO writes with
// write(2), which raises SIGPIPE in the calling process when the server has gone; this one sends
// and receives through sendSome and receiveSome, which raise no signal, and notes when the server
// ended its stream. A BIO is used by one thread at a time; making one is safe on any thread.
#ifndef PLATFORM_COMMAND_SOCKET_BIO_H
#define PLATFORM_COMMAND_SOCKET_BIO_H

#include <openssl/bio.h>

#include <memory>

#include "openssl_holders.h"
#include "system_socket.h"

namespace platform_command {

// What a socket BIO reads and writes through: the socket, and whether the server ended its
// stream (set by the BIO when a receive gives 0 bytes).
struct SocketBioState {
    SocketHandle fd = kNoSocket;
    bool ended = false;
};

// A new BIO over `state`'s socket, which it neither owns nor closes; `state` must outlive it.
// Null when there is no memory for it.
std::unique_ptr<BIO, rsaapi_wire::BioFree> newSocketBio(SocketBioState& state);

}  // namespace platform_command

#endif  // PLATFORM_COMMAND_SOCKET_BIO_H
