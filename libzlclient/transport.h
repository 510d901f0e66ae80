// The client's side of the socket: finding and connecting to a component's management port,
// and exchanging framed messages with it, every wait bounded by a Deadline.
#pragma once

#include <cstdint>
#include <string>

#include "deadline.h"
#include "zlclient.h"
#include "zlwire/codec.h"

namespace com {
namespace zelto {
namespace management {

using generic_component::GenericComponentManagementException;

// A connection attempt that failed before anything answered: the name did not resolve, every
// address refused or was unreachable, or the time ran out while connecting.
class ConnectFailure : public GenericComponentManagementException {
  public:
    using GenericComponentManagementException::GenericComponentManagementException;
};

// "host:port", with IPv6 literals in brackets ("[::1]:15903").
std::string endpointText(const std::string& host, uint16_t port);

// Resolves `host` (a name, IPv4 or IPv6 address) and connects to `port`, trying every address
// in turn until one accepts. Returns a blocking socket with TCP_NODELAY set; Channel bounds
// every wait on it. Throws
// ConnectFailure ("connection refused by localhost:15903", "timed out after 5 s connecting to
// ...", "cannot resolve ...").
int connectSocket(const std::string& host, uint16_t port, const Deadline& deadline);

// The byte stream of a connected socket, which it owns and closes. It only moves bytes: what
// they mean is the session's business (client_session.h).
class Channel {
  public:
    Channel(int fd, std::string endpoint) : fd_(fd), endpoint_(std::move(endpoint)) {}
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    const std::string& endpoint() const { return endpoint_; }

    // Sends all of `bytes`. False when the component has closed the connection; throws
    // `timeoutText` on a timeout and a text naming the endpoint for other failures. With `more`
    // the system may hold the bytes back for the next write, to send both in one segment; it
    // sends them on their own after 200 ms at the latest.
    bool write(const std::string& bytes, const Deadline& deadline, const std::string& timeoutText,
               bool more = false);
    // `firstWaitMs` when the caller does not know the time left before the deadline.
    static constexpr int kTimeLeftUnknown = -2;
    // Waits for bytes and stores up to `size` of them in `buffer`; returns how many, 0 when the
    // component closed the connection. Throws `timeoutText` on a timeout. A caller that has just
    // made `deadline` passes its length (pollTimeout()'s terms) as `firstWaitMs`: the first wait
    // then needs no reading of the clock.
    std::size_t read(char* buffer, std::size_t size, const Deadline& deadline,
                     const std::string& timeoutText, int firstWaitMs = kTimeLeftUnknown);
    // Ends the connection at once; later writes and reads report it closed.
    void close();

  private:
    // Sets SO_RCVTIMEO to `ms` (pollTimeout()'s terms); false when the system refused it.
    bool limitReceiveWait(int ms);

    int fd_;
    std::string endpoint_;
    int receiveWaitMs_ = -1;  // SO_RCVTIMEO as last set, in pollTimeout()'s terms (-1: none)
};

}  // namespace management
}  // namespace zelto
}  // namespace com
