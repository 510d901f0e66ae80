// The agent's listening socket.
#pragma once

#include <cstdint>
#include <string>

namespace com {
namespace zelto {
namespace agent {

// True when `address` (a numeric IPv4 or IPv6 address) is a loopback address: 127.0.0.0/8,
// ::1, or 127.x.y.z mapped into IPv6.
bool isLoopbackAddress(const std::string& address);

// Throws std::runtime_error unless `address` is a numeric IPv4 or IPv6 address.
void checkNumericAddress(const std::string& address);

// A non-blocking, close-on-exec socket listening on the numeric `address` and `port`; port 0
// picks a free one. Throws std::runtime_error naming the address and the reason.
int openListenSocket(const std::string& address, uint16_t port);

// The port a bound socket listens on.
uint16_t boundPort(int fd);

}  // namespace agent
}  // namespace zelto
}  // namespace com
