#include "slot_policy.h"

#include "agent_impl.h"

namespace com {
namespace zelto {
namespace agent {

Connection* connectionToEvict(const ConnectionTable& connections, bool handshakeSlotOnly,
                              std::chrono::milliseconds handshakeTimeout, Clock::time_point now) {
    const Clock::time_point grace = now - handshakeTimeout / 4;
    Connection* best = nullptr;
    int bestRank = 0;
    for (const auto& entry : connections) {
        Connection& c = *entry.second;
        if (c.busy || (handshakeSlotOnly && c.authenticated)) continue;
        int rank = 2;
        if (c.closing) {
            rank = 0;
        } else if (!c.authenticated) {
            rank = c.lastActive <= grace ? 1 : 3;
        }
        if (best == nullptr || rank < bestRank ||
            (rank == bestRank && c.lastActive < best->lastActive)) {
            best = &c;
            bestRank = rank;
        }
    }
    return best;
}

// Frees a slot for a newcomer where none is left. False when no connection can give up its
// slot.
bool Agent::Impl::makeRoom(Clock::time_point now) {
    const bool tableFull = connections_.size() >= static_cast<std::size_t>(options_.maxConnections);
    const bool handshakesFull = unauthenticated_ >= maxUnauthenticated_;
    if (!tableFull && !handshakesFull) return true;
    Connection* victim =
        connectionToEvict(connections_, handshakesFull, options_.handshakeTimeout, now);
    if (victim == nullptr) return false;
    count(&Counters::evicted);
    retire(*victim,
           "closed to admit another connection: the component's management connections "
           "are all taken");
    return true;
}

}  // namespace agent
}  // namespace zelto
}  // namespace com
