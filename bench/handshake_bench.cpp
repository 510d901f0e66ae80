// What one keyed handshake costs the component: reading a client's message 1 and writing its
// message 2, in CPU time, beside one X25519 operation alone. The component holds the static-static
// agreement of every listed key from the load of its clients file, so a handshake takes three
// X25519 operations (es, ee, se) and a fresh ephemeral key pair, then the transport keys;
// BM_ComponentHandshakeComputingSs is the same with ss computed in the handshake, as before.
//
// Clients admitted by an authority's certificate instead of a line of their own go through the
// component's session as the agent runs it (a handshake gate set, message 1 fed as its hello
// frame, the welcome written): BM_ComponentHandshakeCertified for a certificate the component has
// not seen (its agreement computed, its signature verified), ...SeenBefore for one it has (both
// taken from its caches), and BM_ComponentHandshakeSession for a plainly listed key through the
// same session, so that what the certificate adds shows apart from what the session adds. Each is
// compared with BM_ComponentHandshake as well as with X25519. BM_Ed25519VerifyBaseline (one
// verification of a certificate's signature) and BM_CertifiedHandshakeFloorBaseline (the bare
// handshake with the client's agreement computed and that verification added) show the floor of
// a certificate first seen.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libzlagent/session.h"
#include "zlidentity/authority.h"
#include "zlidentity/certificate.h"
#include "zlidentity/identity.h"
#include "zlidentity/revocation.h"
#include "zlidentity/validity.h"
#include "zlwire/codec.h"
#include "zlwire/handshake.h"
#include "zlwire/key_text.h"
#include "zlwire/messages.h"
#include "zlwire/noise.h"

namespace {

namespace noise = com::zelto::management::noise;
using com::zelto::management::handshakePrologue;
using com::zelto::management::kProtocolVersion;
using com::zelto::management::versionPayload;

// Messages 1 of many clients to one component, and the component's ss of each client's key,
// made before the timing starts.
struct Fixture {
    noise::KeyPair component = noise::KeyPair::generate();
    std::string prologue = handshakePrologue({kProtocolVersion});
    std::vector<std::string> messages;
    std::map<noise::Key, noise::Key> shared;

    explicit Fixture(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const noise::KeyPair key = noise::KeyPair::generate();
            noise::Handshake client(noise::Handshake::Role::kInitiator, prologue, key,
                                    component.publicKey, noise::KeyPair::generate());
            std::string message;
            client.writeMessage("", message);
            messages.push_back(message);
            noise::x25519(component.privateKey, key.publicKey, shared[key.publicKey]);
        }
    }
};

// The component's side of one handshake, ephemeral key pair included, ss looked up by the
// client's key (as the component's table of listed keys holds it) or computed.
void handshakes(benchmark::State& state, bool precomputed) {
    Fixture fixture(64);
    std::size_t next = 0;
    for (auto _ : state) {
        noise::Handshake handshake(fixture.prologue, fixture.component);
        std::string payload, reply;
        const bool ok =
            handshake.readStatic(fixture.messages[next++ % fixture.messages.size()]) &&
            handshake.finishMessage1(
                precomputed ? &fixture.shared.at(handshake.remoteStatic()) : nullptr, payload) &&
            handshake.writeMessage(versionPayload(kProtocolVersion), reply);
        if (!ok) {
            state.SkipWithError("the handshake failed");
            break;
        }
        benchmark::DoNotOptimize(handshake.transportKeys());
    }
}

void BM_ComponentHandshake(benchmark::State& state) {
    handshakes(state, true);
}
BENCHMARK(BM_ComponentHandshake)->Arg(1);

void BM_ComponentHandshakeComputingSs(benchmark::State& state) {
    handshakes(state, false);
}
BENCHMARK(BM_ComponentHandshakeComputingSs)->Arg(1);

// One X25519 operation: the unit the handshake's cost is counted in.
void BM_X25519Baseline(benchmark::State& state) {
    const noise::KeyPair a = noise::KeyPair::generate(), b = noise::KeyPair::generate();
    unsigned char shared[crypto_scalarmult_BYTES];
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            crypto_scalarmult(shared, a.privateKey.data(), b.publicKey.data()));
    }
}
BENCHMARK(BM_X25519Baseline)->Arg(1);

namespace agent = com::zelto::agent;
namespace mg = com::zelto::management;

uint64_t wallNow() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// A client of the component below: its key pair and the hello frame it sends, message 1 carrying
// its certificate frame (if it has one) and `probectl -N`'s first flight.
struct Client {
    noise::KeyPair key;
    std::string hello;
};

// A component as a fleet runs it: its key, a clients file that lists 64 keys plainly and trusts
// one authority for both roles, a certificate of its own and the authority's revocation list of
// 100,000 serials (none of the clients'). Each row builds its own, so that the signature cache of
// one row's trust is not another's.
struct Component {
    noise::KeyPair key = noise::KeyPair::generate();
    mg::AuthorityKeyPair authority = mg::AuthorityKeyPair::generate();
    std::vector<noise::KeyPair> listed;
    std::shared_ptr<agent::CertificateTrust> trust = std::make_shared<agent::CertificateTrust>();
    std::shared_ptr<const agent::SessionKeys> keys;
    uint64_t nextSerial = 1000000;

    Component() {
        std::string clients;
        for (int i = 0; i < 64; ++i) {
            listed.push_back(noise::KeyPair::generate());
            clients += "admin zelto-x25519 " + mg::keyToBase64(listed.back().publicKey) +
                       " listed " + std::to_string(i) + "\n";
        }
        clients += "@cert-authority monitor,admin zelto-ed25519 " +
                   mg::keyToBase64(authority.publicKey) + " fleet\n";
        const uint64_t now = wallNow();
        mg::Certificate own;
        own.kind = mg::CertificateKind::kComponent;
        own.key = key.publicKey;
        own.serial = 1;
        own.validAfter = now - 86400;
        own.validBefore = now + 365 * 86400;
        own.name = "device";
        own.principals = {"localhost:15903"};
        trust->componentCertificate = mg::signCertificate(own, authority);
        mg::RevocationList list;
        list.authority = authority.publicKey;
        list.number = 1;
        list.issuedAt = now - 3600;
        for (uint64_t serial = 2; serial < 100002; ++serial) list.serials.push_back(serial);
        trust->revocations.lists.push_back(std::move(list));
        trust->timeFloor = mg::kReleaseTimeFloor;
        trust->raiseFloorToLists();
        auto k = std::make_shared<agent::SessionKeys>(key, mg::parseAcceptedClients(clients),
                                                      [](const std::string&) { return false; });
        k->setTrust(trust);
        keys = k;
    }

    std::string helloOf(const noise::KeyPair& client, const std::string& certificateFrame) const {
        const std::vector<uint32_t> versions{kProtocolVersion};
        noise::Handshake handshake(noise::Handshake::Role::kInitiator, handshakePrologue(versions),
                                   client, key.publicKey, noise::KeyPair::generate());
        mg::Hello hello{versions, std::string()};
        handshake.writeMessage(certificateFrame + mg::encodeFrame(mg::makeRequest(1, "getName")),
                               hello.noise);
        return mg::encodeFrame(mg::makeHello(hello));
    }
    Client listedClient(std::size_t i) const { return Client{listed[i], helloOf(listed[i], "")}; }
    // A fresh key pair with a certificate of its own (a serial never used before).
    Client certifiedClient() {
        Client c{noise::KeyPair::generate(), std::string()};
        const uint64_t now = wallNow();
        mg::Certificate certificate;
        certificate.kind = mg::CertificateKind::kClient;
        certificate.key = c.key.publicKey;
        certificate.serial = nextSerial++;
        certificate.validAfter = now - 86400;
        certificate.validBefore = now + 30 * 86400;
        certificate.role = mg::ClientRole::kAdmin;
        certificate.name = "operator " + std::to_string(certificate.serial);
        const std::string frame = mg::encodeFrame(mg::Json{
            {"certificate", mg::certificateToBase64(mg::signCertificate(certificate, authority))},
            {"type", "certificate"}});
        c.hello = helloOf(c.key, frame);
        return c;
    }
};

// The agent's gate, its budget never spent: a benchmark's tight loop of hellos from one address
// would otherwise be challenged, which no honest client is unless the component is under load.
agent::HandshakeBudgetLimits unspentBudget() {
    agent::HandshakeBudgetLimits limits;
    limits.overallShare = limits.perAddressShare = limits.connectionShare = 1e6;
    return limits;
}

// One handshake as the agent serves it: a session of its own with the gate set, the hello fed,
// the welcome and the first flight's request out. False when the client was not admitted as
// `certified` says it should be.
bool serve(const Component& component, agent::HandshakeGate& gate, const Client& client,
           bool certified) {
    agent::Session session(component.keys);
    session.setGate(&gate, "192.0.2.7");
    std::string out;
    session.feed(client.hello.data(), client.hello.size(), out);
    benchmark::DoNotOptimize(out.data());
    return session.established() && session.client().certified == certified &&
           session.queuedRequests() == 1;
}

void BM_ComponentHandshakeSession(benchmark::State& state) {
    static Component component;
    static const std::vector<Client> clients = [] {
        std::vector<Client> made;
        for (std::size_t i = 0; i < component.listed.size(); ++i)
            made.push_back(component.listedClient(i));
        return made;
    }();
    agent::HandshakeGate gate(unspentBudget());
    std::size_t next = 0;
    for (auto _ : state) {
        if (!serve(component, gate, clients[next++ % clients.size()], false)) {
            state.SkipWithError("the listed client was not admitted");
            break;
        }
    }
}
BENCHMARK(BM_ComponentHandshakeSession)->Arg(1);

// Certificates the component has not seen: 4,096 clients, each with a key pair and a certificate
// of its own, taken in turn and never restarted between the benchmark's runs. A run of the binary
// takes fewer handshakes than that, so each is seen for the first time; were the pool to wrap, a
// client would come back only after 4,095 others, while the signature cache and the gate's cache
// of agreements hold 1,024 each, so every lookup still misses (with both caches full, as they are
// on a component that has served many certified clients).
void BM_ComponentHandshakeCertified(benchmark::State& state) {
    static Component component;
    static std::vector<Client> clients = [] {
        std::vector<Client> made;
        for (int i = 0; i < 4096; ++i) made.push_back(component.certifiedClient());
        return made;
    }();
    static std::size_t next = 0;
    agent::HandshakeGate gate(unspentBudget());
    for (auto _ : state) {
        if (!serve(component, gate, clients[next++ % clients.size()], true)) {
            state.SkipWithError("the certified client was not admitted");
            break;
        }
    }
}
BENCHMARK(BM_ComponentHandshakeCertified)->Arg(1);

// Certificates the component has seen: 64 certified clients in turn (as the listed row takes 64
// listed keys), each served once before the timing starts, so that its certificate is in the cache
// and its agreement in the gate's. The certificate cache is filled to its capacity of 1,024 first,
// with the 64 behind 960 others, as a busy component's would be.
void BM_ComponentHandshakeCertifiedSeenBefore(benchmark::State& state) {
    static Component component;
    static const std::vector<Client> clients = [] {
        std::vector<Client> made;
        for (int i = 0; i < 64; ++i) made.push_back(component.certifiedClient());
        for (int i = 0; i < 1024 - 64; ++i) {
            agent::CertificateTrust::TextDigest other{};
            randombytes_buf(other.data(), other.size());
            component.trust->rememberVerified(other, mg::Certificate());
        }
        return made;
    }();
    agent::HandshakeGate gate(unspentBudget());
    for (const Client& client : clients) {
        if (!serve(component, gate, client, true)) {
            state.SkipWithError("the certified client was not admitted");
            return;
        }
    }
    std::size_t next = 0;
    for (auto _ : state) {
        if (!serve(component, gate, clients[next++ % clients.size()], true)) {
            state.SkipWithError("the certified client was not admitted");
            break;
        }
    }
}
BENCHMARK(BM_ComponentHandshakeCertifiedSeenBefore)->Arg(1);

// The floor of a certificate first seen: what no change to the checking code can take off. One
// Ed25519 verification (libsodium's crypto_sign_verify_detached) of the signing input of a
// certificate made as the certified rows' are, and the bare handshake of the first row with the
// client's agreement computed in it and that one verification added. Both come after the rows
// above, so that those keep their place in the binary's order.
struct SignedInput {
    mg::AuthorityKey authority{};
    std::string input;
    mg::Signature signature{};
};

SignedInput certificateSignature() {
    const mg::AuthorityKeyPair authority = mg::AuthorityKeyPair::generate();
    mg::Certificate certificate;
    certificate.kind = mg::CertificateKind::kClient;
    certificate.key = noise::KeyPair::generate().publicKey;
    certificate.serial = 1000000;
    const uint64_t now = wallNow();
    certificate.validAfter = now - 86400;
    certificate.validBefore = now + 30 * 86400;
    certificate.role = mg::ClientRole::kAdmin;
    certificate.name = "operator " + std::to_string(certificate.serial);
    const std::string binary = mg::signCertificate(certificate, authority);
    SignedInput s;
    s.authority = authority.publicKey;
    const std::size_t body = binary.size() - s.signature.size();
    s.input = std::string(mg::kCertificateSigningContext) + '\0' + binary.substr(0, body);
    std::copy(binary.begin() + static_cast<std::ptrdiff_t>(body), binary.end(),
              s.signature.begin());
    return s;
}

bool verifies(const SignedInput& s) {
    return crypto_sign_verify_detached(s.signature.data(),
                                       reinterpret_cast<const unsigned char*>(s.input.data()),
                                       s.input.size(), s.authority.data()) == 0;
}

void BM_Ed25519VerifyBaseline(benchmark::State& state) {
    const SignedInput s = certificateSignature();
    if (!verifies(s)) {
        state.SkipWithError("the certificate's signature does not verify");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(verifies(s));
}
BENCHMARK(BM_Ed25519VerifyBaseline);

void BM_CertifiedHandshakeFloorBaseline(benchmark::State& state) {
    Fixture fixture(64);
    const SignedInput s = certificateSignature();
    std::size_t next = 0;
    for (auto _ : state) {
        noise::Handshake handshake(fixture.prologue, fixture.component);
        std::string payload, reply;
        const bool ok = handshake.readStatic(fixture.messages[next++ % fixture.messages.size()]) &&
                        handshake.finishMessage1(nullptr, payload) && verifies(s) &&
                        handshake.writeMessage(versionPayload(kProtocolVersion), reply);
        if (!ok) {
            state.SkipWithError("the handshake failed");
            break;
        }
        benchmark::DoNotOptimize(handshake.transportKeys());
    }
}
BENCHMARK(BM_CertifiedHandshakeFloorBaseline);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // A handshake in X25519 operations: at most 4.5 of them.
    std::printf("TARGET BM_ComponentHandshake/1 4.5\n");
    // Rows compared with other rows of this binary besides X25519 (bench/run reads these from
    // the JSON report): a certificate first seen costs at most 1.3 listed handshakes, one seen
    // before at most 1.05.
    // Also against the listed handshake that computes ss in the handshake, as every handshake
    // did before the component held the agreements of its listed keys: the handshake the 1.3
    // was set against.
    benchmark::AddCustomContext("zl_peers BM_ComponentHandshakeCertified/1",
                                "BM_ComponentHandshake/1 BM_ComponentHandshakeSession/1 "
                                "BM_ComponentHandshakeComputingSs/1 "
                                "BM_CertifiedHandshakeFloorBaseline");
    // The floor of a certificate first seen: one verification in X25519 operations, and the bare
    // handshake with one X25519 and one verification more against the bare handshake (above 1.3:
    // that target is out of reach of any checking code).
    benchmark::AddCustomContext("zl_peers BM_Ed25519VerifyBaseline", "BM_X25519Baseline/1");
    benchmark::AddCustomContext("zl_peers BM_CertifiedHandshakeFloorBaseline",
                                "BM_ComponentHandshake/1");
    benchmark::AddCustomContext("zl_peers BM_ComponentHandshakeCertifiedSeenBefore/1",
                                "BM_ComponentHandshake/1 BM_ComponentHandshakeSession/1");
    benchmark::AddCustomContext("zl_peers BM_ComponentHandshakeSession/1",
                                "BM_ComponentHandshake/1");
    for (const char* peer : {"BM_ComponentHandshake", "BM_ComponentHandshakeSession"}) {
        std::printf("TARGET BM_ComponentHandshakeCertified/1-vs-%s 1.3\n", peer);
        std::printf("TARGET BM_ComponentHandshakeCertifiedSeenBefore/1-vs-%s 1.05\n", peer);
    }
    std::printf(
        "TARGET BM_ComponentHandshakeCertified/1-vs-BM_ComponentHandshakeComputingSs 1.3\n");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
