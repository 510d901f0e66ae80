/*
 * Turns a numeric address and a port into a listening TCP socket, and answers questions about such
 * addresses. One resolver does the parsing both for the bare address check and for opening the
 * socket, so the two accept the same addresses. Opening sets the socket options before bind and
 * listen, then hands the descriptor to the caller, who must close it. When a step fails, the
 * reason goes out as an exception and no descriptor is left open.
 */
#include "listen_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace com {
namespace zelto {
namespace agent {

namespace {

using AddrInfo = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

AddrInfo resolveNumeric(const std::string& address, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST and AI_NUMERICSERV keep getaddrinfo from looking up names, so a host name
    // fails at once instead of waiting on DNS.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(address.c_str(), service.c_str(), &hints, &found);
    if (rc != 0)
        throw std::runtime_error("cannot listen on '" + address +
                                 "': not a numeric IPv4 or IPv6 address");
    return AddrInfo(found, freeaddrinfo);
}

std::string where(const std::string& address, uint16_t port) {
    return address.find(':') != std::string::npos ? "[" + address + "]:" + std::to_string(port)
                                                  : address + ":" + std::to_string(port);
}

}  // namespace

void checkNumericAddress(const std::string& address) {
    resolveNumeric(address, 0);
}

bool isLoopbackAddress(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

int openListenSocket(const std::string& address, uint16_t port) {
    AddrInfo info = resolveNumeric(address, port);
    const addrinfo* a = info.get();
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0)
        throw std::runtime_error("cannot listen on " + where(address, port) + ": " +
                                 strerror(errno));
    int on = 1;
    // A restarted component must get its port back while old connections linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Without this a socket on :: could take IPv4 connections too, depending on the system's
    // setting.
    if (a->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // Answers are single small frames to be sent at once. Accepted sockets inherit the option
    // from the listening one, which spares a system call per connection.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // close may overwrite errno, so the reason is saved first.
        int err = errno;
        ::close(fd);
        throw std::runtime_error("cannot listen on " + where(address, port) + ": " + strerror(err));
    }
    return fd;
}

uint16_t boundPort(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

}  // namespace agent
}  // namespace zelto
}  // namespace com
