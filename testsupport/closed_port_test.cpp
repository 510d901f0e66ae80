// A held port refuses connections and cannot be bound by anyone else, however they ask; once
// released, a server binds it as usual.
#include "closed_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// One socket, closed on destruction.
class Socket {
  public:
    // A failed socket() is kept as -1 and not reported here: hasIpv6Loopback() reads it as a host
    // without IPv6, and the destructor then has nothing to close.
    explicit Socket(int family) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time, by when the number may belong to
    // another socket.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

struct Address {
    // Large and aligned enough for either family; `length` is the size of the family's own
    // structure, which bind and connect are given.
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// `host` is "127.0.0.1", "0.0.0.0", "::1" or "::".
Address address(const char* host, int port) {
    Address a;
    const auto portBytes = htons(static_cast<std::uint16_t>(port));
    // A colon occurs in IPv6 literals and not in dotted IPv4 ones, so it decides the family here
    // and in familyOf(), which must agree for a socket to accept the address.
    if (std::strchr(host, ':') != nullptr) {
        auto* six = reinterpret_cast<sockaddr_in6*>(&a.storage);
        six->sin6_family = AF_INET6;
        six->sin6_port = portBytes;
        // inet_pton returns 1 only for a well-formed literal. EXPECT, since gtest's ASSERT macros
        // cannot be used in a function that returns a value.
        EXPECT_EQ(::inet_pton(AF_INET6, host, &six->sin6_addr), 1) << host;
        a.length = sizeof *six;
    } else {
        auto* four = reinterpret_cast<sockaddr_in*>(&a.storage);
        four->sin_family = AF_INET;
        four->sin_port = portBytes;
        EXPECT_EQ(::inet_pton(AF_INET, host, &four->sin_addr), 1) << host;
        a.length = sizeof *four;
    }
    return a;
}

int familyOf(const char* host) {
    return std::strchr(host, ':') != nullptr ? AF_INET6 : AF_INET;
}

bool hasIpv6Loopback() {
    Socket s(AF_INET6);
    // Port 0 leaves the choice to the kernel, so the bind tells whether ::1 exists, not whether
    // some particular port is free.
    const Address a = address("::1", 0);
    return s.fd() >= 0 &&
           ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0;
}

// errno of a connect to host:port, 0 when it succeeded.
int connectError(const char* host, int port) {
    Socket s(familyOf(host));
    const Address a = address(host, port);
    // errno is copied into the return value before the destructor of `s` runs its close(), which
    // could change it.
    return ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0 ? 0
                                                                                           : errno;
}

// errno of a bind to host:port with the given socket option set (0: none), 0 when it succeeded.
int bindError(const char* host, int port, int option) {
    Socket s(familyOf(host));
    const int on = 1;
    if (option != 0) {
        EXPECT_EQ(::setsockopt(s.fd(), SOL_SOCKET, option, &on, sizeof on), 0);
    }
    const Address a = address(host, port);
    return ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0 ? 0 : errno;
}

TEST(ClosedPort, RefusesConnections) {
    zltest::ClosedPort held;
    EXPECT_GT(held.port(), 0);
    EXPECT_EQ(connectError("127.0.0.1", held.port()), ECONNREFUSED);
    if (hasIpv6Loopback()) {
        EXPECT_EQ(connectError("::1", held.port()), ECONNREFUSED);
    }
}

TEST(ClosedPort, NobodyElseCanBindIt) {
    const bool six = hasIpv6Loopback();
    zltest::ClosedPort held;
    // The wildcard rows overlap the held address and so must collide with it too. Linux lets two
    // sockets share a port through SO_REUSEADDR or SO_REUSEPORT only when both have set it, and
    // the holder sets neither.
    const struct {
        const char* host;
        int option;
    } cases[] = {
        {"127.0.0.1", 0},          {"127.0.0.1", SO_REUSEADDR}, {"127.0.0.1", SO_REUSEPORT},
        {"0.0.0.0", SO_REUSEADDR}, {"::1", SO_REUSEADDR},       {"::", SO_REUSEADDR},
    };
    for (const auto& c : cases) {
        if (familyOf(c.host) == AF_INET6 && !six) continue;
        SCOPED_TRACE(std::string(c.host) + " with option " + std::to_string(c.option));
        EXPECT_EQ(bindError(c.host, held.port(), c.option), EADDRINUSE);
    }
}

TEST(ClosedPort, ReleasedItServesAServer) {
    zltest::ClosedPort held;
    // release() closes the sockets but leaves the number stored, so port() still gives it
    // afterwards.
    const int port = held.release();
    EXPECT_EQ(port, held.port());
    Socket server(AF_INET);
    const int on = 1;
    ASSERT_EQ(::setsockopt(server.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    const Address a = address("127.0.0.1", port);
    ASSERT_EQ(::bind(server.fd(), reinterpret_cast<const sockaddr*>(&a.storage), a.length), 0)
        << std::strerror(errno);
    // The kernel completes connections into the backlog by itself, so the connect below succeeds
    // though nothing calls accept().
    ASSERT_EQ(::listen(server.fd(), 1), 0);
    EXPECT_EQ(connectError("127.0.0.1", port), 0);
}

TEST(ClosedPort, AGivenPortIsHeldOrRefusedByName) {
    zltest::ClosedPort first;
    // Releasing a port the kernel has just chosen gives a number that is very likely still free to
    // hold by name.
    const int port = first.release();
    zltest::ClosedPort again(port);
    EXPECT_EQ(again.port(), port);
    EXPECT_EQ(connectError("127.0.0.1", port), ECONNREFUSED);
    // `again` still holds the port, so the second holder fails at its IPv4 bind with EADDRINUSE,
    // whose text ends the message.
    try {
        zltest::ClosedPort twice(port);
        ADD_FAILURE() << "a held port was held a second time";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot hold port " + std::to_string(port) + " closed: Address already in use");
    }
}

}  // namespace
