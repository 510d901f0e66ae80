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

// A framed message stream over a connected socket, which it owns and closes.
class Channel {
  public:
    Channel(int fd, std::string endpoint) : fd_(fd), endpoint_(std::move(endpoint)) {}
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    const std::string& endpoint() const { return endpoint_; }

    // Sends one message whole. On a timeout throws `timeoutText`.
    void send(const Json& message, const Deadline& deadline, const std::string& timeoutText);
    // The same for a frame already encoded.
    void sendFrame(const std::string& frame, const Deadline& deadline,
                   const std::string& timeoutText);
    // Waits for the next whole message. Throws `timeoutText` on a timeout, "the component
    // closed the connection" at end of stream, and a text naming the fault for a bad frame.
    Json receive(const Deadline& deadline, const std::string& timeoutText);
    // The same in two steps, for callers with a quicker reader for some messages: the next
    // whole payload, unparsed (the same waits and errors but those of a bad message), ...
    void receivePayload(std::string& payload, const Deadline& deadline,
                        const std::string& timeoutText);
    // ... and the full reading of one, throwing receive()'s text for a payload that is no
    // message (the stream then counts as broken).
    Json parse(const std::string& payload);

  private:
    // Sets SO_RCVTIMEO to `ms` (pollTimeout()'s terms); false when the system refused it.
    bool limitReceiveWait(int ms);
    // Waits for more bytes and feeds them to the decoder.
    void fill(const Deadline& deadline, const std::string& timeoutText);
    [[noreturn]] void badMessage() const;

    int fd_;
    std::string endpoint_;
    FrameDecoder decoder_;
    int receiveWaitMs_ = -1;  // SO_RCVTIMEO as last set, in pollTimeout()'s terms (-1: none)
};

}  // namespace management
}  // namespace zelto
}  // namespace com
