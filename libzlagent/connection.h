// One management connection as the agent's I/O thread keeps it: the socket, its Session, what
// is still to send, and the state the loop, the slot policy and the closing paths read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "libzlagent/session.h"

namespace com {
namespace zelto {
namespace agent {

using Clock = std::chrono::steady_clock;

constexpr auto kNever = Clock::time_point::max();

struct Connection {
    Connection(int socket, uint64_t tag, std::shared_ptr<const SessionKeys> keys,
               std::string peerAddress, Clock::time_point now)
        : fd(socket),
          id(tag),
          session(std::move(keys)),
          peer(std::move(peerAddress)),
          lastActive(now) {}
    int fd;
    uint64_t id;
    Session session;
    std::string peer;         // "ADDR:PORT", for the audit trail
    std::string out;          // bytes still to send
    std::size_t outSent = 0;  // of `out`
    Clock::time_point deadline = kNever;
    Clock::time_point lastActive;  // the accept, or the last complete message received
    bool busy = false;             // an operation is on a worker
    bool closing = false;          // no more input: close once nothing is busy and `out` is sent
    bool peerDone = false;         // the peer finished sending: nothing is left unread
    bool peerShut = false;         // the peer finished sending; some of it may still be unread
    bool authenticated = false;    // as the session last said; counted in unauthenticated_ if not
    uint32_t events = 0;           // the epoll interest registered now
};

// The open connections by id.
using ConnectionTable = std::unordered_map<uint64_t, std::unique_ptr<Connection>>;

}  // namespace agent
}  // namespace zelto
}  // namespace com
