// The component side of the management port: a library any component embeds to let management
// clients (probectl and others using libzlclient) query and command it.
//
//   MyHandler handler;                 // implements ComponentHandler
//   AgentOptions options;              // loopback, port 15903, no key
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

namespace com {
namespace zelto {
namespace agent {

struct AgentOptions {
    // A numeric IPv4 or IPv6 address. Anything but loopback requires a key.
    std::string address = "127.0.0.1";
    uint16_t port = 15903;  // 0: any free port (see Agent::port())
    // File holding the key clients must prove they hold; empty: no authentication. Read once
    // at start (management::readKeyFile: refused when group or others have access to it); a
    // key never comes from the command line, where other users could read it.
    std::string keyFile;
    // Connections served at once; more are told so and closed.
    int maxConnections = 256;
    // Threads running the handler's operations (see agent.cpp for why a pool).
    int workerThreads = 4;
    std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
    // How long stop() waits for answers under way to be delivered.
    std::chrono::milliseconds drainTimeout{std::chrono::seconds(2)};
};

// Counters for a component's statistics and for tests.
struct AgentStats {
    uint64_t accepted = 0;        // connections accepted
    uint64_t refused = 0;         // connections turned away at the connection limit
    uint64_t requests = 0;        // requests answered
    uint64_t protocolErrors = 0;  // connections closed for a malformed message or failed auth
    uint64_t timedOut = 0;        // connections closed by the handshake or idle limit
    uint32_t open = 0;            // connections open now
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
