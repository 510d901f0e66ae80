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
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "component_handler.h"
#include "zlidentity/identity.h"
#include "zlwire/messages.h"

namespace com {
namespace zelto {
namespace agent {

// The budget's limits: shares of one core over a sliding window. The defaults keep a flood's
// cost to the component at a twentieth of a core, however many addresses it comes from, and
// let one address take at most a fiftieth.
struct HandshakeBudgetLimits {
    // False: every hello gets its handshake, as before budgets existed (benchmarks compare).
    bool enabled = true;
    // The X25519 work of hellos without a proof: the component's, and one address's.
    double overallShare = 0.05;
    double perAddressShare = 0.02;
    // Everything done for connections not past the handshake, that X25519 work included:
    // while it is spent, no newcomer is accepted.
    double connectionShare = 0.05;
    std::chrono::milliseconds window{1000};
    // Addresses accounted at once; the one unused longest makes room.
    std::size_t addresses = 4096;
};

// Connections served at once unless told otherwise.
constexpr int kDefaultMaxConnections = 256;

struct AgentOptions {
    // A numeric IPv4 or IPv6 address. Anything but loopback requires a key and a clients file.
    std::string address = "127.0.0.1";
    uint16_t port = management::kDefaultPort;  // 0: any free port (see Agent::port())
    // The component's private key file (zelto-x25519-private, docs/keys.md); empty: no key, no
    // authentication, every client is admin. Read once at start (management::readPrivateKeyFile:
    // refused when group or others have access to it); a key never comes from the command line,
    // where other users could read it.
    std::string keyFile;
    // The clients accepted, with their roles ("<role> zelto-x25519 <base64> <name>" per line);
    // required with a key, and a key is required with it. Read at start and by reloadClients().
    std::string clientsFile;
    // The component's own certificate (zelto-x25519-cert, signed by an authority for the names it
    // answers to); empty: none. Shown to clients in the key refusals, so that a client trusting
    // the authority accepts the component with no line of its own. Requires a key, and must
    // certify it. Read once at start.
    std::string certificateFile;
    // The authorities' revocation lists (binary, one per authority); empty: none. Read at start
    // and by reloadClients(); setRevocationList writes a newer list to it before taking it, so
    // that a restart keeps it. A missing file holds no list.
    std::string revocationFile;
    // The component's wall clock, in seconds since 1970, for the validity of certificates; empty:
    // the system's. The time floor (the program's release date; see certificate_check.h) is
    // kept whatever it reads.
    std::function<uint64_t()> wallClock;
    // The moment the real time is known to be past, in seconds since 1970: the component's
    // release date (0: the library's, management::kReleaseTimeFloor). Certificates are judged
    // against it, raised to the issue time of every revocation list in force, when the clock
    // reads earlier.
    uint64_t timeFloor = 0;
    // Receives the audit trail, one line per call, without a line end: every state-changing
    // operation and its outcome, every request refused for its role, refused handshakes (at most
    // 20 a minute), keys revoked by a reload, and reloads. Called from the agent's threads (its
    // I/O thread, its workers, and the thread calling reloadClients), several at once: it must
    // guard its own state, return soon (the I/O thread waits for it) and never call the agent.
    // Empty: no audit trail.
    std::function<void(const std::string&)> audit;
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
    // The CPU time hellos of peers not yet authenticated may cost the component, overall and
    // per source address; beyond it a hello costs no X25519 (docs/management-protocol.md,
    // "Handshakes under load").
    HandshakeBudgetLimits handshakeBudget;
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
    uint64_t challenged = 0;       // hellos answered with a challenge: the budget was spent
    uint64_t shed = 0;             // hellos refused without a challenge: the budget was spent
};

class Agent {
  public:
    // Reads the key and the clients file, listens and starts serving. Throws std::runtime_error
    // with a message for an operator: a non-loopback address without a key, a key without a
    // clients file or the reverse, an unreadable or malformed file (the message names it and the
    // line), an address that cannot be listened on.
    Agent(const AgentOptions& options, ComponentHandler& handler);
    // Stops (see stop()).
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // The port listened on.
    uint16_t port() const;
    AgentStats stats() const;

    // Whether the component has a key, and its public key (all zero without one): what its
    // operator compares, as a fingerprint, with what clients are told.
    bool keyed() const;
    management::IdentityKey publicKey() const;

    // Reads the clients file again. A file that cannot be read or is malformed changes nothing:
    // the previous list stays in force, the audit trail says why, and the result is false.
    // Otherwise the new list is in force when this returns: connections of a client whose key
    // it no longer holds have been ended (with a sealed error saying so), and a client whose
    // role changed has the new role from its next request on. False, doing nothing, without a
    // key. Callable from any thread (calls are taken one at a time); not from the audit callback.
    bool reloadClients();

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
