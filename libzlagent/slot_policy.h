// Which connection gives up its slot when a newcomer finds none free.
//
// Anyone who can reach the port can open connections, so a full table must not lock out a
// client that holds the key (or, without a key, any client). Connections still in the
// handshake hold at most half of the slots and may send only small frames (the session's
// limit) for a short time (the handshake limit). When a newcomer finds no slot free, a
// connection gives up its slot (connectionToEvict() has the order): one closing anyway, then
// one that has sent nothing for a while, then the one past the handshake idle longest, and only
// then one that has just arrived; a connection whose operation is under way is never chosen. A
// flood of connections therefore mostly displaces itself, and a legitimate client, which sends
// its hello at once, completes its handshake before its turn would come.
#pragma once

#include <chrono>

#include "connection.h"

namespace com {
namespace zelto {
namespace agent {

// The connection to give up its slot, the one idle longest of the first of these groups that
// has one; never one whose operation is under way:
//   0. those closing anyway;
//   1. those that have sent no complete message in a quarter of the handshake limit;
//   2. those past the handshake (unless `handshakeSlotOnly`: only a handshake slot is wanted);
//   3. those that have sent no complete message yet but arrived within that quarter: a client
//      sends its hello right behind the connect, but a slow one may take a few milliseconds,
//      and a flood of newcomers must not push it out before its hello arrives.
// A connection in the handshake has sent no complete message: a valid hello completes it.
// Null when no connection may give up its slot.
Connection* connectionToEvict(const ConnectionTable& connections, bool handshakeSlotOnly,
                              std::chrono::milliseconds handshakeTimeout, Clock::time_point now);

}  // namespace agent
}  // namespace zelto
}  // namespace com
