// A TCP endpoint as routes and the key server's options write it, HOST:PORT: its grammar and its
// text. HOST is an IPv4 address (127.0.0.1), an IPv6 address in brackets ([::1]) or a DNS name
// (keyd.example.org). Resolving a name is the channel's (host_lookup.h). Safe on any number of
// threads.
#ifndef RSAAPI_WIRE_TCP_ADDRESS_H
#define RSAAPI_WIRE_TCP_ADDRESS_H

#include <cstdint>
#include <string>

namespace rsaapi_wire {

enum class HostKind { ipv4, ipv6, name };

struct HostPort {
    std::string host;  // without the brackets of an IPv6 address
    HostKind kind = HostKind::name;
    std::uint16_t port = 0;
};

// Reads HOST:PORT. PORT is 1 to 65535, or also 0 when `allowPortZero`. False with a fixed text
// in `reason` saying what is wrong.
bool parseHostPort(const std::string& text, bool allowPortZero, HostPort& out, const char*& reason);

// HOST:PORT again, with brackets around an IPv6 address.
std::string formatHostPort(const std::string& host, HostKind kind, std::uint16_t port);

}  // namespace rsaapi_wire

#endif  // RSAAPI_WIRE_TCP_ADDRESS_H
