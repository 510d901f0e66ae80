// The component side of the management port: a library any component embeds to let management
// clients (probectl and others using libzlclient) query and command it.
//
//   MyHandler handler;                 // implements ComponentHandler
//   AgentOptions options;              // loopback, the default port, no key
//   Agent agent(options, handler);     // listening once the constructor returns
//   ...                                // the component does its work
//   agent.stop();                      // or let the destructor do it
//
// The agent runs on its own threads and never blocks the thread that made it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "component_handler.h"
#include "zlwire/messages.h"

namespace com {
namespace zelto {
namespace agent {

// Connections served at once unless told otherwise.
constexpr int kDefaultMaxConnections = 256;

struct AgentOptions {
    // A numeric IPv4 or IPv6 address. Anything but loopback requires a key.
    std::string address = "127.0.0.1";
    uint16_t port = management::kDefaultPort;  // 0: any free port (see Agent::port())
    // File holding the key clients must prove they hold; empty: no authentication. Read once
    // at start (management::readKeyFile: refused when group or others have access to it); a
    // key never comes from the command line, where other users could read it.
    std::string keyFile;
    // Connections served at once. Those that have not completed the handshake (with the key
    // proved, where one is required) hold at most half of them. A newcomer that finds no free
    // slot takes the one of the connection idle longest, unauthenticated ones first; it is told
    // so and closed only when every connection has an operation under way.
    int maxConnections = kDefaultMaxConnections;
    // Threads running the handler's operations (see agent_impl.h for why a pool).
    int workerThreads = 4;
    // From the accept to the end of the handshake (the key proved, where one is required).
    std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(management::kHandshakeSeconds)};
    // From the last complete message of a connection past the handshake.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(management::kIdleSeconds)};
    // How long stop() waits for answers under way to be delivered.
    std::chrono::milliseconds drainTimeout{std::chrono::seconds(2)};
};

// Counters for a component's statistics and for tests.
struct AgentStats {
    uint64_t accepted = 0;         // connections accepted
    uint64_t refused = 0;          // connections turned away: every slot had an operation under way
    uint64_t evicted = 0;          // connections closed to give their slot to a newcomer
    uint64_t requests = 0;         // requests answered
    uint64_t protocolErrors = 0;   // connections closed for a malformed message or failed auth
    uint64_t timedOut = 0;         // connections closed by the handshake or idle limit
    uint32_t open = 0;             // connections open now
    uint32_t unauthenticated = 0;  // of those, the ones still in the handshake
};

class Agent {
  public:
    // Reads the key, listens and starts serving. Throws std::runtime_error with a message for
    // an operator: a non-loopback address without a key, an unreadable key file, an address
    // that cannot be listened on.
    Agent(const AgentOptions& options, ComponentHandler& handler);
    // Stops (see stop()).
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // The port listened on.
    uint16_t port() const;
    AgentStats stats() const;

    // Stops accepting, lets answers under way reach their clients (up to drainTimeout), closes
    // every connection and joins the agent's threads. Idempotent. Must not be called from a
    // handler's operation: that thread is one the agent joins.
    void stop();

    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace agent
}  // namespace zelto
}  // namespace com
