/*
 * Makes IPv4 loopback sockets on system-chosen ports; closedLoopbackPort() binds one without
 * listening and closes it to get its number.
 */
#include "loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rsaapi_test {

int loopbackTcpSocket(std::uint16_t& port, bool listening)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port field is still zero, so bind() picks one; getsockname() then writes the chosen port
    // into `address`, and `port` is set only after every step succeeded.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd, 16) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

std::uint16_t closedLoopbackPort()
{
    std::uint16_t port = 0;
    const int fd = loopbackTcpSocket(port, false);
    if (fd < 0) {
        return 0;
    }
    ::close(fd);
    return port;
}

}  // namespace rsaapi_test
