/*
 * Splits an endpoint's text into host and port, classifies the host by its form and can join the
 * parts again. parseHostPort takes the bracketed or the plain branch first, then both share the
 * port check, so a fault in the host is reported before one in the port. Nothing is resolved here:
 * inet_pton only checks the syntax of numeric addresses, and isHostName that of names.
 */
#include "tcp_address.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <cstddef>

namespace rsaapi_wire {
namespace {

// RFC 1035's bounds on a name and on one of its labels.
constexpr std::size_t kMaxNameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isLetterOrDigit(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Labels of letters, digits and inner hyphens, separated by single dots.
bool isHostName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxNameBytes) {
        return false;
    }
    std::size_t start = 0;
    // The bound is inclusive so that a trailing dot yields one more, empty label: for "a." the
    // second round has start 2 and length 0, which is refused.
    while (start <= name.size()) {
        std::size_t end = name.find('.', start);
        if (end == std::string::npos) {
            end = name.size();
        }
        const std::size_t length = end - start;
        // The zero length must be tested first, since name[end - 1] needs a label of at least one
        // character.
        if (length == 0 || length > kMaxLabelBytes || name[start] == '-' || name[end - 1] == '-') {
            return false;
        }
        for (std::size_t i = start; i < end; ++i) {
            if (!isLetterOrDigit(name[i]) && name[i] != '-') {
                return false;
            }
        }
        start = end + 1;
    }
    return true;
}

bool parsePort(const std::string& text, bool allowZero, std::uint16_t& port)
{
    // Five digits give at most 99999, so the sum cannot overflow. Leading zeros count: "00080" is
    // 80, "000080" is refused.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    unsigned long value = 0;
    for (const char c : text) {
        if (!isDigit(c)) {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value > 65535 || (value == 0 && !allowZero)) {
        return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

bool parseHostPort(const std::string& text, bool allowPortZero, HostPort& out, const char*& reason)
{
    std::string host;
    std::string port;
    HostKind kind = HostKind::name;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            reason = "an IPv6 address is written [ADDRESS]:PORT";
            return false;
        }
        // For "[::1]:4433" close is 4, so the host is the 3 characters from 1 and the port starts
        // at 6.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        in6_addr parsed{};
        if (::inet_pton(AF_INET6, host.c_str(), &parsed) != 1) {
            reason = "not an IPv6 address between the brackets";
            return false;
        }
        kind = HostKind::ipv6;
    } else {
        // Splitting at the last colon leaves "::1" as the host of an unbracketed "::1:4433", which
        // the next check refuses.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            reason = "address is not HOST:PORT";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string::npos) {
            reason = "an IPv6 address must stand in brackets: [ADDRESS]:PORT";
            return false;
        }
        if (host.empty()) {
            reason = "no host before the port";
            return false;
        }
        // Digits and dots alone must form an IPv4 address; otherwise "10.0.0" would pass
        // isHostName as a name.
        if (host.find_first_not_of("0123456789.") == std::string::npos) {
            in_addr parsed{};
            if (::inet_pton(AF_INET, host.c_str(), &parsed) != 1) {
                reason = "not an IPv4 address";
                return false;
            }
            kind = HostKind::ipv4;
        } else if (!isHostName(host)) {
            reason = "host is neither an IP address nor a DNS name";
            return false;
        }
    }
    std::uint16_t number = 0;
    if (!parsePort(port, allowPortZero, number)) {
        reason = allowPortZero ? "port is not a number from 0 to 65535"
                               : "port is not a number from 1 to 65535";
        return false;
    }
    // Written only once all checks have passed, so a failure leaves `out` as it was.
    out.host = host;
    out.kind = kind;
    out.port = number;
    return true;
}

std::string formatHostPort(const std::string& host, HostKind kind, std::uint16_t port)
{
    // The brackets depend on `kind` alone; `host` must come without them, as parseHostPort stores
    // it.
    const std::string shown = kind == HostKind::ipv6 ? "[" + host + "]" : host;
    return shown + ":" + std::to_string(port);
}

}  // namespace rsaapi_wire
