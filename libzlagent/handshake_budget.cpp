/*
 * Meters CPU time spent on handshakes and checks the proofs that let a client through without new
 * key agreement work. CpuBudget keeps debts that shrink with time, and HandshakeGate feeds it from
 * charge() and endStep(), which split the CPU time of a step between them. For proofs, the gate
 * keeps a current and a previous challenge, each with a lazily built table from hint to client key
 * and a set of the MACs already accepted. checkProof() rotates the challenges, looks up the hint,
 * fetches the secret from the keys in force or the cache, and verifies the MAC. The state has no
 * locking apart from the atomic statistics counters.
 */
#include "libzlagent/handshake_budget.h"

#include <sodium.h>

#include <time.h>

#include <algorithm>
#include <cstring>

#include "libzlagent/session.h"
#include "zlwire/crypto.h"

namespace com {
namespace zelto {
namespace agent {

using namespace management;

namespace {

std::array<uint8_t, 16> randomSalt() {
    std::array<uint8_t, 16> salt;
    randomBytes(salt.data(), salt.size());
    return salt;
}

std::size_t sipHash(const std::array<uint8_t, 16>& salt, const void* data, std::size_t size) {
    static_assert(crypto_shorthash_KEYBYTES == 16, "SipHash key size");
    uint8_t out[crypto_shorthash_BYTES];
    crypto_shorthash(out, static_cast<const unsigned char*>(data), size, salt.data());
    std::size_t value;
    std::memcpy(&value, out, sizeof value);
    return value;
}

double seconds(BudgetClock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

std::size_t CpuBudget::SaltedHash::operator()(const std::string& text) const {
    return sipHash(salt, text.data(), text.size());
}

CpuBudget::CpuBudget(const HandshakeBudgetLimits& limits)
    : limits_(limits), byAddress_(16, SaltedHash{randomSalt()}) {}

// Debt stops at zero, so idle time earns no credit for later. With a share of 0.1, two seconds
// take 0.5 s owed down to 0.3 s. A `now` at or before the last update changes nothing.
void CpuBudget::drain(Account& a, double share, BudgetClock::time_point now) {
    if (now > a.at) {
        a.owed = std::max(0.0, a.owed - share * seconds(now - a.at));
        a.at = now;
    }
}

// The returned reference holds until its entry is evicted by a later call for a new address.
// Eviction also forgets what the address owed.
CpuBudget::Account& CpuBudget::addressAccount(const std::string& address,
                                              BudgetClock::time_point now) {
    auto it = byAddress_.find(address);
    if (it != byAddress_.end()) {
        ages_.splice(ages_.begin(), ages_, it->second.age);
        return it->second.account;
    }
    // The minimum of one guarantees that ages_ is not empty when back() is read, even with a limit
    // of 0.
    if (byAddress_.size() >= std::max<std::size_t>(1, limits_.addresses)) {
        // The map entry goes first, because the key passed to erase() lives in the list node that
        // pop_back() destroys.
        byAddress_.erase(ages_.back());
        ages_.pop_back();
    }
    ages_.push_front(address);
    Tracked& t = byAddress_[address];
    t.age = ages_.begin();
    t.account.at = now;
    return t.account;
}

bool CpuBudget::allows(const std::string& address, BudgetClock::time_point now) {
    const double window = seconds(limits_.window);
    drain(overall_, limits_.overallShare, now);
    if (overall_.owed >= limits_.overallShare * window) return false;
    // An address that owes nothing takes no entry: the table holds only those that spent.
    auto it = byAddress_.find(address);
    if (it == byAddress_.end()) return true;
    drain(it->second.account, limits_.perAddressShare, now);
    return it->second.account.owed < limits_.perAddressShare * window;
}

bool CpuBudget::connectionsAllow(BudgetClock::time_point now) {
    drain(connections_, limits_.connectionShare, now);
    return connections_.owed < limits_.connectionShare * seconds(limits_.window);
}

// With a share of 0.25 and a window of 4 s the ceiling is 1 s; owing 1.5 s leaves 0.5 s of excess,
// which takes 2 s to drain. The test of the share also keeps the division from being by zero.
BudgetClock::duration CpuBudget::untilConnectionsAllow(BudgetClock::time_point now) {
    drain(connections_, limits_.connectionShare, now);
    const double excess = connections_.owed - limits_.connectionShare * seconds(limits_.window);
    if (excess <= 0 || limits_.connectionShare <= 0) return BudgetClock::duration::zero();
    return std::chrono::duration_cast<BudgetClock::duration>(
        std::chrono::duration<double>(excess / limits_.connectionShare));
}

void CpuBudget::chargeConnections(BudgetClock::duration cost, BudgetClock::time_point now) {
    drain(connections_, limits_.connectionShare, now);
    connections_.owed += seconds(cost);
}

// One cost lands in three accounts: overall, connections and the address. endStep() relies on the
// connections part when it subtracts what was charged already.
void CpuBudget::charge(const std::string& address, BudgetClock::duration cost,
                       BudgetClock::time_point now) {
    drain(overall_, limits_.overallShare, now);
    overall_.owed += seconds(cost);
    chargeConnections(cost, now);
    Account& a = addressAccount(address, now);
    drain(a, limits_.perAddressShare, now);
    a.owed += seconds(cost);
}

StaticSecret StaticSecret::of(const noise::Key& shared) {
    StaticSecret secret;
    secret.shared = shared;
    secret.proofKey = management::proofKey(shared);
    return secret;
}

std::size_t StaticSecretCache::KeyHash::operator()(const IdentityKey& key) const {
    return sipHash(salt, key.data(), key.size());
}

StaticSecretCache::StaticSecretCache() : byKey_(16, KeyHash{randomSalt()}) {}

// The pointer refers into a list node. Splicing moves nodes without invalidating it, but a put()
// that evicts the entry does.
const StaticSecret* StaticSecretCache::find(const IdentityKey& key) {
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
}

void StaticSecretCache::put(const IdentityKey& key, const StaticSecret& secret) {
    auto it = byKey_.find(key);
    if (it != byKey_.end()) {
        it->second->second = secret;
        order_.splice(order_.begin(), order_, it->second);
        return;
    }
    if (byKey_.size() >= kCapacity) {
        // The secret is wiped before its node is freed, with a call the compiler may not optimize
        // away. The index entry is then erased while the node still holds its key.
        sodium_memzero(&order_.back().second, sizeof(StaticSecret));
        byKey_.erase(order_.back().first);
        order_.pop_back();
    }
    order_.emplace_front(key, secret);
    byKey_[key] = order_.begin();
}

std::size_t HandshakeGate::TagHash::operator()(const ProofTag& tag) const {
    // Hints and MACs are HMAC outputs under keys the sender does not know: already uniform.
    std::size_t value;
    std::memcpy(&value, tag.data(), sizeof value);
    return value;
}

// start_ is initialized by calling clock_, so clock_ must stay declared before it in the class.
HandshakeGate::HandshakeGate(const HandshakeBudgetLimits& limits,
                             std::function<Clock::time_point()> clock)
    : limits_(limits), clock_(std::move(clock)), start_(clock_()), budget_(limits) {}

BudgetClock::duration HandshakeGate::threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                       std::chrono::nanoseconds(t.tv_nsec));
}

void HandshakeGate::charge(const std::string& address, Clock::duration cost) {
    if (!enabled()) return;
    budget_.charge(address, cost, now());
    charged_ += cost;
}

// Must run on the thread that called beginStep(), since the CPU clock is per thread. If a step
// used 5 ms and charge() booked 3 ms of it, 2 ms are added here.
void HandshakeGate::endStep(const Step& step) {
    if (!enabled()) return;
    const Clock::duration rest = (threadCpu() - step.start) - (charged_ - step.chargedBefore);
    if (rest > Clock::duration::zero()) budget_.chargeConnections(rest, now());
}

// Periods are counted from start_: 250 s with a lifetime of 120 s gives number 2. If the current
// epoch is number 1 it becomes the previous one, taking its hints and seen proofs along, so
// replays are still recognized. After a longer gap both old challenges are dropped.
void HandshakeGate::rotate() {
    const auto elapsed = now() - start_;
    const auto number = static_cast<uint64_t>(
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) /
        kChallengeLifetime.count());
    if (current_.valid && current_.number == number) return;
    if (current_.valid && current_.number + 1 == number) {
        previous_ = std::move(current_);
    } else {
        previous_ = Epoch();
    }
    current_ = Epoch();
    current_.number = number;
    current_.valid = true;
    randomBytes(current_.challenge.data(), current_.challenge.size());
}

// The reference is to the current epoch, whose challenge a later rotation overwrites.
const Challenge& HandshakeGate::challenge() {
    rotate();
    return current_.challenge;
}

// A new key generation rebuilds the hints but leaves `seen` alone, so a key change does not make
// used proofs acceptable again.
void HandshakeGate::build(Epoch& epoch, const SessionKeys& keys) {
    if (epoch.built && epoch.keysGeneration == keys.generation) return;
    epoch.hints.clear();
    epoch.hints.reserve(keys.secrets.size() + cache_.size());
    for (const auto& entry : keys.secrets)
        epoch.hints.emplace(proofHint(entry.second.proofKey, epoch.challenge), entry.first);
    cache_.forEach([&](const IdentityKey& key, const StaticSecret& secret) {
        epoch.hints.emplace(proofHint(secret.proofKey, epoch.challenge), key);
    });
    epoch.built = true;
    epoch.keysGeneration = keys.generation;
}

void HandshakeGate::remember(const IdentityKey& key, const StaticSecret& secret) {
    cache_.put(key, secret);
    // Epochs whose table is not built yet are skipped: build() will take the key from the cache.
    for (Epoch* epoch : {&current_, &previous_})
        if (epoch->valid && epoch->built)
            epoch->hints.emplace(proofHint(secret.proofKey, epoch->challenge), key);
}

HandshakeGate::ProofResult HandshakeGate::checkProof(const SessionKeys& keys, const Proof& proof,
                                                     const std::string& message1,
                                                     IdentityKey& client, StaticSecret& secret) {
    rotate();
    Epoch* epoch = nullptr;
    for (Epoch* e : {&current_, &previous_})
        if (e->valid && e->challenge == proof.challenge) epoch = e;
    if (epoch == nullptr) return ProofResult::kBad;
    build(*epoch, keys);
    const auto hint = epoch->hints.find(proof.hint);
    if (hint == epoch->hints.end()) return ProofResult::kBad;
    const StaticSecret* found = keys.secretOf(hint->second);
    // A hint can outlast its secret, when the cache has evicted the key since the table was built;
    // the proof then fails as bad.
    if (found == nullptr) found = cache_.find(hint->second);
    if (found == nullptr) return ProofResult::kBad;
    const ProofTag mac = proofMac(found->proofKey, proof.challenge, message1);
    if (!constantTimeEqual(mac.data(), proof.mac.data(), mac.size())) return ProofResult::kBad;
    // Checked only after the MAC holds, so failed proofs never take up room in the set. A full set
    // is also reported as kReplayed.
    if (epoch->seen.count(proof.mac) != 0 || epoch->seen.size() >= kMaxProofsPerChallenge)
        return ProofResult::kReplayed;
    epoch->seen.insert(proof.mac);
    client = hint->second;
    secret = *found;
    return ProofResult::kGood;
}

}  // namespace agent
}  // namespace zelto
}  // namespace com
