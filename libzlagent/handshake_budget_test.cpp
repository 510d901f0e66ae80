// The budget for handshakes and the proof that lets listed clients past it, on the session and
// the gate alone: a clock of the test's own, scripted hellos, and the X25519 counter of libzlwire
// as the witness of what each hello cost.
#include "libzlagent/handshake_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "libzlagent/session.h"
#include "test_certificate.h"
#include "zlidentity/validity.h"
#include "zlwire/codec.h"
#include "zlwire/handshake.h"
#include "zlwire/messages.h"
#include "zlwire/proof.h"

namespace com {
namespace zelto {
namespace agent {
namespace {

using namespace management;
using namespace std::chrono_literals;

const noise::KeyPair kComponent = noise::KeyPair::generate();
const noise::KeyPair kListed = noise::KeyPair::generate();
const noise::KeyPair kUnlisted = noise::KeyPair::generate();

std::shared_ptr<SessionKeys> keys() {
    return std::make_shared<SessionKeys>(
        kComponent,
        parseAcceptedClients("admin zelto-x25519 " + keyToBase64(kListed.publicKey) + " ann\n"),
        nullptr);
}

// A clock the test moves.
struct TestClock {
    BudgetClock::time_point now = BudgetClock::time_point() + 1000s;
    std::function<BudgetClock::time_point()> fn() {
        return [this] { return now; };
    }
};

// A limit so small that one handshake spends it for many seconds.
HandshakeBudgetLimits tiny() {
    HandshakeBudgetLimits limits;
    limits.overallShare = 0.00001;
    limits.perAddressShare = 0.00001;
    return limits;
}

struct Client {
    explicit Client(const noise::KeyPair& key, std::vector<uint32_t> offered = {3, 4},
                    const std::string& payload = "")
        : pair(key),
          versions(std::move(offered)),
          handshake(noise::Handshake::Role::kInitiator, handshakePrologue(versions), key,
                    kComponent.publicKey, noise::KeyPair::generate()) {
        Hello h{versions, std::string()};
        EXPECT_TRUE(handshake.writeMessage(payload, h.noise));
        message1 = h.noise;
    }
    std::string hello() const { return encodeFrame(makeHello(Hello{versions, message1})); }
    std::string helloWithProof(const Challenge& challenge) const {
        Hello h{versions, message1};
        h.hasProof = true;
        EXPECT_TRUE(makeProof(pair, kComponent.publicKey, challenge, message1, h.proof));
        return encodeFrame(makeHello(h));
    }
    noise::KeyPair pair;
    std::vector<uint32_t> versions;
    noise::Handshake handshake;
    std::string message1;
};

// What the session sent for one input, and the X25519 operations that cost.
struct Fed {
    std::vector<Json> sent;
    uint64_t x25519 = 0;
};
Fed feed(Session& s, const std::string& bytes) {
    std::string out;
    const uint64_t before = noise::x25519Operations();
    s.feed(bytes.data(), bytes.size(), out);
    Fed fed;
    fed.x25519 = noise::x25519Operations() - before;
    FrameDecoder decoder;
    decoder.feed(out.data(), out.size());
    Json m;
    while (decoder.next(m) == FrameDecoder::Status::kMessage) fed.sent.push_back(m);
    return fed;
}

std::string typeOf(const Fed& fed) {
    return fed.sent.empty() ? "nothing" : fed.sent.front().value("type", "?");
}

TEST(HandshakeCost, AListedKeyCostsNoStaticAgreementAndAnUnlistedOneOnlyItsEs) {
    const std::shared_ptr<const SessionKeys> k = keys();
    Session listed(k);
    const Fed welcomed = feed(listed, Client(kListed).hello());
    EXPECT_EQ(typeOf(welcomed), "welcome");
    // es, the ephemeral key pair, ee and se; ss was computed when the list was loaded.
    EXPECT_EQ(welcomed.x25519, 4u);
    EXPECT_EQ(welcomed.sent.front()["version"], 4);

    Session unlisted(k);
    const Fed refused = feed(unlisted, Client(kUnlisted).hello());
    EXPECT_EQ(refused.sent.front()["message"], "authentication failed: the client key " +
                                                   fingerprint(kUnlisted.publicKey) +
                                                   " is not accepted here");
    EXPECT_EQ(refused.x25519, 1u);
}

// An unlisted key that nothing admits pays its agreement every time and is not kept: anyone can
// make such keys, and a kept one would push out the agreements of clients admitted, and prove
// its way past a spent budget.
TEST(HandshakeCost, AnUnlistedKeyThatNothingAdmitsIsNotKept) {
    std::shared_ptr<SessionKeys> k = keys();
    k->mayPresentCertificate = [](const IdentityKey& key) { return key == kUnlisted.publicKey; };
    HandshakeGate gate(HandshakeBudgetLimits{});
    std::vector<uint64_t> costs;
    for (int i = 0; i < 2; ++i) {
        Session s(k);
        s.setGate(&gate, "127.0.0.1");
        const Fed fed = feed(s, Client(kUnlisted).hello());
        EXPECT_EQ(typeOf(fed), "error");  // nothing admits it
        costs.push_back(fed.x25519);
    }
    EXPECT_EQ(costs, (std::vector<uint64_t>{2, 2}));
    EXPECT_EQ(gate.cache().size(), 0u);
    IdentityKey key;
    StaticSecret secret;
    const Client c(kUnlisted);
    Hello h{c.versions, c.message1};
    ASSERT_TRUE(makeProof(kUnlisted, kComponent.publicKey, gate.challenge(), c.message1, h.proof));
    EXPECT_EQ(gate.checkProof(*k, h.proof, c.message1, key, secret),
              HandshakeGate::ProofResult::kBad);
}

// A client its certificate admitted: its agreement kept, so that its next handshake costs none
// and it can prove its way past a spent budget. The hello made again after a refusal with
// "again" reuses the agreement of the first, on that connection only.
TEST(HandshakeCost, ACertifiedClientsAgreementIsKeptOnceItsCertificateAdmitsIt) {
    const AuthorityKeyPair authority = AuthorityKeyPair::generate();
    auto k = std::make_shared<SessionKeys>(
        kComponent,
        parseAcceptedClients("@cert-authority monitor,admin zelto-ed25519 " +
                             keyToBase64(authority.publicKey) + " fleet\n"),
        nullptr);
    auto trust = std::make_shared<CertificateTrust>();
    trust->timeFloor = kReleaseTimeFloor;
    k->setTrust(trust);
    const std::string frame = zltest::certificateFrame(
        zltest::clientCertificate(kUnlisted.publicKey, ClientRole::kAdmin, "Bob", 5), authority);
    HandshakeGate gate(HandshakeBudgetLimits{});
    {
        Session s(k);
        s.setGate(&gate, "127.0.0.1");
        // Without its certificate: es and ss, refused with "again", nothing kept by the gate.
        const Fed first = feed(s, Client(kUnlisted).hello());
        ASSERT_EQ(typeOf(first), "error");
        EXPECT_EQ(first.sent.front().value("again", false), true);
        EXPECT_EQ(first.x25519, 2u);
        EXPECT_EQ(gate.cache().size(), 0u);
        // With it: es, the ephemeral key pair, ee and se; ss as the first hello computed it.
        const Fed second = feed(s, Client(kUnlisted, {3, 4}, frame).hello());
        EXPECT_EQ(typeOf(second), "welcome");
        EXPECT_EQ(second.x25519, 4u);
        EXPECT_EQ(gate.cache().size(), 1u);
    }
    Session next(k);
    next.setGate(&gate, "127.0.0.1");
    const Fed fed = feed(next, Client(kUnlisted, {3, 4}, frame).hello());
    EXPECT_EQ(typeOf(fed), "welcome");
    EXPECT_EQ(fed.x25519, 4u);
    const Client proving(kUnlisted);
    Hello h{proving.versions, proving.message1};
    IdentityKey key;
    StaticSecret secret;
    ASSERT_TRUE(
        makeProof(kUnlisted, kComponent.publicKey, gate.challenge(), proving.message1, h.proof));
    EXPECT_EQ(gate.checkProof(*k, h.proof, proving.message1, key, secret),
              HandshakeGate::ProofResult::kGood);
}

TEST(HandshakeBudget, BeyondItAHelloCostsNoX25519AndAListedClientProvesItsWayIn) {
    const std::shared_ptr<const SessionKeys> k = keys();
    TestClock clock;
    HandshakeGate gate(tiny(), clock.fn());
    // The first hello is paid for and spends the budget.
    {
        Session s(k);
        s.setGate(&gate, "127.0.0.1");
        EXPECT_EQ(typeOf(feed(s, Client(kListed).hello())), "welcome");
    }
    const std::string recorded = Client(kListed).hello();
    struct Case {
        const char* what;
        std::string hello;
        std::string answer;  // "challenge", or the refusal's text
    } const cases[] = {
        {"a replayed message 1 of a listed client", recorded, "challenge"},
        {"a genuine message 1 of an unlisted key", Client(kUnlisted).hello(), "challenge"},
        {"a client of version 3", Client(kListed, {3}).hello(), kBusyText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // From the same address and from another: the overall account is spent too.
        for (const char* address : {"127.0.0.1", "192.0.2.7"}) {
            Session s(k);
            s.setGate(&gate, address);
            const Fed fed = feed(s, c.hello);
            EXPECT_EQ(fed.x25519, 0u);
            if (c.answer == "challenge") {
                ASSERT_EQ(typeOf(fed), "challenge");
                EXPECT_EQ(s.state(), Session::State::kAwaitHello);
                // The same hello again, without a proof: refused, still without an X25519.
                const Fed again = feed(s, c.hello);
                EXPECT_EQ(again.x25519, 0u);
                EXPECT_EQ(again.sent.front()["message"], kBusyText);
            } else {
                EXPECT_EQ(fed.sent.front()["message"], c.answer);
            }
        }
    }
    // A listed client answers the challenge and gets its welcome, version 4, sealed answers.
    Client operatorClient(kListed);
    Session s(k);
    s.setGate(&gate, "127.0.0.1");
    const Fed challenged = feed(s, operatorClient.hello());
    ASSERT_EQ(typeOf(challenged), "challenge");
    ChallengeMessage challenge;
    std::string error;
    ASSERT_TRUE(parseChallenge(challenged.sent.front(), challenge, error)) << error;
    const std::string proven = operatorClient.helloWithProof(challenge.challenge);
    const Fed welcomed = feed(s, proven);
    ASSERT_EQ(typeOf(welcomed), "welcome");
    EXPECT_EQ(welcomed.sent.front()["version"], 4);
    EXPECT_TRUE(s.established());
    Welcome w;
    ASSERT_TRUE(parseWelcome(welcomed.sent.front(), w, error));
    std::string payload;
    EXPECT_TRUE(operatorClient.handshake.readMessage(w.noise, payload));
    // The same proof on another connection: a replay, refused without an X25519.
    Session replay(k);
    replay.setGate(&gate, "127.0.0.1");
    const Fed replayed = feed(replay, proven);
    EXPECT_EQ(replayed.sent.front()["message"], kProofReplayedText);
    EXPECT_EQ(replayed.x25519, 0u);
    EXPECT_EQ(gate.challenged(), 5u);
    EXPECT_EQ(gate.shed(), 6u);
}

TEST(HandshakeBudget, ProofsThatDoNotHoldAreRefusedWithoutAnX25519) {
    const std::shared_ptr<const SessionKeys> k = keys();
    TestClock clock;
    HandshakeGate gate(tiny(), clock.fn());
    const Client c(kListed);
    const Challenge current = gate.challenge();
    Challenge other = current;
    other[0] ^= 1;
    const auto withProof = [&](const noise::KeyPair& key, const Challenge& challenge,
                               const std::string& message1, const std::string& sent) {
        Hello h{c.versions, sent};
        h.hasProof = true;
        EXPECT_TRUE(makeProof(key, kComponent.publicKey, challenge, message1, h.proof));
        return encodeFrame(makeHello(h));
    };
    const Client unlisted(kUnlisted);
    struct Case {
        const char* what;
        std::string hello;
        uint64_t x25519;
    } const cases[] = {
        {"a challenge never sent", withProof(kListed, other, c.message1, c.message1), 0},
        {"a key that is not listed",
         withProof(kUnlisted, current, unlisted.message1, unlisted.message1), 0},
        {"a MAC over another message 1", withProof(kListed, current, unlisted.message1, c.message1),
         0},
        // A listed key's proof on a stranger's message 1: the keys differ, which takes es to
        // find out; only the holder of a listed key can make it cost that.
        {"a listed key's proof on another key's message 1",
         withProof(kListed, current, unlisted.message1, unlisted.message1), 1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        Session s(k);
        s.setGate(&gate, "127.0.0.1");
        const Fed fed = feed(s, test.hello);
        EXPECT_EQ(fed.sent.front()["message"], kProofRefusedText);
        EXPECT_EQ(fed.x25519, test.x25519);
    }
}

TEST(HandshakeBudget, AChallengeServesTwoLifetimesAndHintsDoNotLinkAcrossThem) {
    const std::shared_ptr<const SessionKeys> k = keys();
    TestClock clock;
    HandshakeGate gate(tiny(), clock.fn());
    const Client c(kListed);
    const auto check = [&](const Challenge& challenge) {
        Proof proof;
        EXPECT_TRUE(makeProof(kListed, kComponent.publicKey, challenge, c.message1, proof));
        IdentityKey key;
        StaticSecret secret;
        return std::make_pair(gate.checkProof(*k, proof, c.message1, key, secret), proof.hint);
    };
    const Challenge first = gate.challenge();
    clock.now += HandshakeGate::kChallengeLifetime;
    const Challenge second = gate.challenge();
    EXPECT_NE(first, second);
    const auto a = check(first), b = check(second);
    EXPECT_EQ(a.first, HandshakeGate::ProofResult::kGood);  // the one before: still taken
    EXPECT_EQ(b.first, HandshakeGate::ProofResult::kGood);
    EXPECT_NE(a.second, b.second);
    clock.now += HandshakeGate::kChallengeLifetime;
    gate.challenge();
    EXPECT_EQ(check(first).first, HandshakeGate::ProofResult::kBad);  // two lifetimes: gone
}

TEST(CpuBudget, SpendsAShareOverallAndPerAddressAndForgetsTheAddressUnusedLongest) {
    HandshakeBudgetLimits limits;
    limits.overallShare = 0.05;     // 50 ms a second
    limits.perAddressShare = 0.02;  // 20 ms a second
    limits.addresses = 2;
    CpuBudget budget(limits);
    auto now = BudgetClock::time_point() + 1000s;
    budget.charge("a", 25ms, now);
    EXPECT_FALSE(budget.allows("a", now));
    EXPECT_TRUE(budget.allows("b", now));
    // 5 ms drain in 250 ms at 2%: a owes 20 ms, still at its limit; just after, below it.
    EXPECT_FALSE(budget.allows("a", now + 250ms));
    EXPECT_TRUE(budget.allows("a", now + 260ms));
    budget.charge("b", 15ms, now + 260ms);
    budget.charge("c", 15ms, now + 260ms);  // the overall account now owes about 42 ms
    EXPECT_EQ(budget.addressesHeld(), 2u);  // a went out, unused longest
    EXPECT_TRUE(budget.allows("a", now + 260ms));
    budget.charge("d", 10ms, now + 260ms);
    EXPECT_FALSE(budget.allows("e", now + 260ms));  // overall spent: every address waits
    EXPECT_TRUE(budget.allows("e", now + 2s));
}

}  // namespace
}  // namespace agent
}  // namespace zelto
}  // namespace com
