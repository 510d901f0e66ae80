// What a component spends on peers that have not shown a listed key yet, and the cheap proof
// that lets a listed client past when that is spent (docs/management-protocol.md, "Handshakes
// under load"). Anyone can make a genuine message 1 from a key pair of its own, or replay one it
// recorded, and each costs the component its Diffie-Hellman work: so that work is paid from a
// budget of CPU time, overall and per source address, and beyond it a hello is answered without
// any X25519 at all: a client of version 4 gets a challenge, one of version 3 a refusal.
//
// One per agent, used by its I/O thread alone.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "agent.h"
#include "zlidentity/identity.h"
#include "zlwire/noise.h"
#include "zlwire/proof.h"

namespace com {
namespace zelto {
namespace agent {

struct SessionKeys;

// The refusals of hellos the budget does not pay for and of proofs that fail.
constexpr char kBusyText[] =
    "handshake refused: the component is busy with other handshakes; try again later";
constexpr char kProofRefusedText[] = "handshake refused: the proof does not authenticate";
constexpr char kProofReplayedText[] = "handshake refused: the proof was used before";

using BudgetClock = std::chrono::steady_clock;

// CPU time as a leaky bucket per account: what was spent drains at the account's share of real
// time, and a new expense may start while less than share * window is still owed. So over any
// window an account spends at most its share of it and one expense more.
class CpuBudget {
  public:
    explicit CpuBudget(const HandshakeBudgetLimits& limits);
    bool allows(const std::string& address, BudgetClock::time_point now);
    // Whether the account of all work on connections not past the handshake may start more, and
    // if not, how long until it may; and that work outside the hellos' X25519 work.
    bool connectionsAllow(BudgetClock::time_point now);
    BudgetClock::duration untilConnectionsAllow(BudgetClock::time_point now);
    void chargeConnections(BudgetClock::duration cost, BudgetClock::time_point now);
    void charge(const std::string& address, BudgetClock::duration cost,
                BudgetClock::time_point now);
    std::size_t addressesHeld() const { return byAddress_.size(); }

  private:
    struct Account {
        double owed = 0;  // seconds of CPU
        BudgetClock::time_point at{};
    };
    struct Tracked {
        Account account;
        std::list<std::string>::iterator age;
    };
    static void drain(Account& a, double share, BudgetClock::time_point now);
    Account& addressAccount(const std::string& address, BudgetClock::time_point now);

    HandshakeBudgetLimits limits_;
    Account overall_;
    Account connections_;
    // Keyed by a hash with a per-process random key: the addresses are the attacker's choice.
    struct SaltedHash {
        std::array<uint8_t, 16> salt;
        std::size_t operator()(const std::string& text) const;
    };
    std::unordered_map<std::string, Tracked, SaltedHash> byAddress_;
    std::list<std::string> ages_;  // most recently used first
};

// The static-static agreement of a client key and what the proof derives from it.
struct StaticSecret {
    management::noise::Key shared{};
    management::noise::Hash proofKey{};
    static StaticSecret of(const management::noise::Key& shared);
};

// Agreements computed in a handshake for keys that are not listed (a later certificate's
// holders), so that a client seen before costs no second computation; the one used longest ago
// makes room.
class StaticSecretCache {
  public:
    static constexpr std::size_t kCapacity = 1024;
    StaticSecretCache();
    const StaticSecret* find(const management::IdentityKey& key);
    void put(const management::IdentityKey& key, const StaticSecret& secret);
    std::size_t size() const { return byKey_.size(); }
    template <typename F>
    void forEach(F f) const {
        for (const auto& entry : order_) f(entry.first, entry.second);
    }

  private:
    using Entry = std::pair<management::IdentityKey, StaticSecret>;
    struct KeyHash {
        std::array<uint8_t, 16> salt;
        std::size_t operator()(const management::IdentityKey& key) const;
    };
    std::list<Entry> order_;  // most recently used first
    std::unordered_map<management::IdentityKey, std::list<Entry>::iterator, KeyHash> byKey_;
};

class HandshakeGate {
  public:
    using Clock = BudgetClock;
    // A challenge serves this long, and the one before it as long again.
    static constexpr std::chrono::seconds kChallengeLifetime{120};
    // Proofs remembered per challenge against replay; past it, proofs are refused until the
    // next challenge (a listed client cannot make the component remember more).
    static constexpr std::size_t kMaxProofsPerChallenge = 16384;

    enum class ProofResult { kGood, kBad, kReplayed };

    explicit HandshakeGate(const HandshakeBudgetLimits& limits,
                           std::function<Clock::time_point()> clock = Clock::now);

    // The CPU time the calling thread has used: what work costs is measured with it, not with
    // the wall clock, so that time the thread spends preempted by other load on the machine
    // counts against no one. On a slow core each step costs more and fewer are paid for.
    static Clock::duration threadCpu();

    bool enabled() const { return limits_.enabled; }
    // Whether a hello from `address` may cost X25519 work now.
    bool allows(const std::string& address) { return !enabled() || budget_.allows(address, now()); }
    // The CPU time a hello from `address` cost.
    void charge(const std::string& address, Clock::duration cost);

    // The rest of what peers not yet authenticated cost: accepting them, reading and answering
    // their hellos, closing them. The agent times each such step and charges it to the overall
    // account of connections, less what charge() put there for the hellos within it; while it is
    // spent the agent accepts no newcomers, which wait in the kernel's queue (handshake work
    // already begun goes on). So a flood that costs nothing but connections is bounded too.
    struct Step {
        Clock::duration start;
        Clock::duration chargedBefore;
    };
    Step beginStep() const { return Step{threadCpu(), charged_}; }
    void endStep(const Step& step);
    bool mayAccept() { return !enabled() || budget_.connectionsAllow(now()); }
    // How long until mayAccept() may be true again.
    Clock::duration acceptPause() { return budget_.untilConnectionsAllow(now()); }

    // The challenge in force, made when first needed.
    const management::Challenge& challenge();
    // Checks a hello's proof for `message1` against the keys in force and the cache: on kGood
    // `client` is the key it proves and `secret` its agreement. Costs HMACs, never an X25519.
    ProofResult checkProof(const SessionKeys& keys, const management::Proof& proof,
                           const std::string& message1, management::IdentityKey& client,
                           StaticSecret& secret);

    StaticSecretCache& cache() { return cache_; }
    // A key's agreement computed in a handshake: into the cache, and into the hint tables.
    void remember(const management::IdentityKey& key, const StaticSecret& secret);

    // Counts for statistics, readable from any thread.
    uint64_t challenged() const { return challenged_.load(std::memory_order_relaxed); }
    uint64_t shed() const { return shed_.load(std::memory_order_relaxed); }
    void noteChallenged() { challenged_.fetch_add(1, std::memory_order_relaxed); }
    void noteShed() { shed_.fetch_add(1, std::memory_order_relaxed); }

  private:
    struct TagHash {
        std::size_t operator()(const management::ProofTag& tag) const;
    };
    struct Epoch {
        uint64_t number = 0;
        bool valid = false;
        management::Challenge challenge{};
        // hint -> client key, made lazily once per challenge and keys in force.
        bool built = false;
        uint64_t keysGeneration = 0;
        std::unordered_map<management::ProofTag, management::IdentityKey, TagHash> hints;
        std::unordered_set<management::ProofTag, TagHash> seen;
    };
    Clock::time_point now() const { return clock_(); }
    void rotate();
    void build(Epoch& epoch, const SessionKeys& keys);

    HandshakeBudgetLimits limits_;
    std::function<Clock::time_point()> clock_;
    Clock::time_point start_;
    CpuBudget budget_;
    Epoch current_, previous_;
    StaticSecretCache cache_;
    Clock::duration charged_{0};  // by charge(), in all
    std::atomic<uint64_t> challenged_{0};
    std::atomic<uint64_t> shed_{0};
};

}  // namespace agent
}  // namespace zelto
}  // namespace com
