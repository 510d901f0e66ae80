#include "closed_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace zltest {
namespace {

constexpr int kAttempts = 100;

// A socket bound to 127.0.0.1:port (0: the kernel's choice), or -1 with errno set. Neither
// listening nor SO_REUSEADDR: either would let a connection in or another socket share the port.
int bindLoopback4(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// The same on [::1]:port, IPv6 only, so that it does not overlap the IPv4 socket.
int bindLoopback6(int port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int boundPort(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return -1;
    return ntohs(a.sin_port);
}

// A host without an IPv6 loopback has nothing there to guard.
bool noIpv6Loopback(int error) {
    return error == EAFNOSUPPORT || error == EADDRNOTAVAIL;
}

[[noreturn]] void cannotHold(int port, int error) {
    throw std::runtime_error("cannot hold port " + std::to_string(port) +
                             " closed: " + std::strerror(error));
}

}  // namespace

ClosedPort::ClosedPort() {
    // The kernel picks a port free on 127.0.0.1; one that something already holds on ::1 is
    // given back and another taken.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        v4_ = bindLoopback4(0);
        if (v4_ < 0) cannotHold(0, errno);
        port_ = boundPort(v4_);
        if (port_ < 0) cannotHold(0, errno);
        v6_ = bindLoopback6(port_);
        if (v6_ >= 0 || noIpv6Loopback(errno)) return;
        ::close(v4_);
        v4_ = -1;
    }
    throw std::runtime_error("cannot find a port closed on both loopback addresses");
}

ClosedPort::ClosedPort(int port) : port_(port) {
    v4_ = bindLoopback4(port);
    if (v4_ < 0) cannotHold(port, errno);
    v6_ = bindLoopback6(port);
    if (v6_ < 0 && !noIpv6Loopback(errno)) {
        const int error = errno;
        release();
        cannotHold(port, error);
    }
}

ClosedPort::~ClosedPort() {
    release();
}

int ClosedPort::release() {
    for (int* fd : {&v4_, &v6_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    return port_;
}

}  // namespace zltest
