// The TLS client contexts of the process, kept between exchanges: for each route's ca, cert and
// key paths, as many as its connections at once have needed, each reused while each of the three
// files is, by its stat (device, inode, size, times, mode), the file the context was built from,
// and built anew otherwise. A change of a file is thus seen by the next exchange, without the
// cost of reading and parsing three files on each. Safe on any number of threads, and in the
// child of a fork.
#ifndef PLATFORM_COMMAND_TLS_CLIENT_CONTEXT_H
#define PLATFORM_COMMAND_TLS_CLIENT_CONTEXT_H

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "command_api.h"

namespace platform_command {

// Contexts kept at once, the least recently used given up first: a process speaks to a few key
// servers, each over a route or two; sixteen leave room for all of them without letting a routes
// file that keeps changing its paths hold a context (and its key) for every path it ever named.
constexpr std::size_t kMaxTlsClientContexts = 16;

// Makes a context from the route's files with every check of a new one; null when it cannot
// (the maker keeps why). Called without any lock held of the cache.
using TlsClientContextMaker = std::function<std::shared_ptr<SSL_CTX>()>;

// The context for the files at `caFile`, `certFile` and `keyFile`, for one connection: a kept one
// that no other connection uses now when no file changed since it was built, otherwise what
// `make` builds now, kept for later exchanges when it is not null and the files were settled (not
// changed within the file system's last clock tick, which their times could not tell apart). A
// file that no stat reaches, or that is not a regular file, is never taken as unchanged: `make`
// then runs, and refuses it as it does today. A kept context serves one connection at a time
// (handshakes write to their context): it is lent until the returned pointer is let go, and not
// changed meanwhile beyond what SSL_new and the handshake do.
std::shared_ptr<SSL_CTX> tlsClientContext(const std::string& caFile, const std::string& certFile,
                                          const std::string& keyFile,
                                          const TlsClientContextMaker& make);

// How many times, in this process, tlsClientContext had to build a context (successfully or
// not). For tests, which see through it whether a context was reused.
PLATFORM_COMMAND_API std::uint64_t tlsClientContextsBuilt();

}  // namespace platform_command

#endif  // PLATFORM_COMMAND_TLS_CLIENT_CONTEXT_H
