// Test support: a loopback port that stays closed for as long as a test needs it to.
#pragma once

#include <string>

namespace zltest {

// A TCP port on 127.0.0.1, and on ::1 where the host has an IPv6 loopback, held by sockets that
// are bound but not listening, and bound without SO_REUSEADDR: a connection to it is refused, and
// no other socket on the machine can bind it (with or without SO_REUSEADDR, on the address or on
// the wildcard). A port from freePort() promises neither once it is handed out: with tests
// running in parallel, another test's server may take it a moment later and answer in its place.
class ClosedPort {
  public:
    // A port of the kernel's choosing.
    ClosedPort();
    // This very port, for one a test's own server has just given up; throws std::runtime_error
    // naming the port when it cannot be held.
    explicit ClosedPort(int port);
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    int port() const { return port_; }
    std::string text() const { return std::to_string(port_); }
    // Lets the port go, for a server the test starts on it next; returns it. Between this call
    // and that server's bind the port is as unguarded as one from freePort().
    int release();

  private:
    int port_ = 0;
    int v4_ = -1;
    int v6_ = -1;
};

}  // namespace zltest
