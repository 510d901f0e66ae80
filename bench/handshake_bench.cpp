// What one keyed handshake costs the component: reading a client's message 1 and writing its
// message 2, in CPU time, beside one X25519 operation alone. The component holds the static-static
// agreement of every listed key from the load of its clients file, so a handshake takes three
// X25519 operations (es, ee, se) and a fresh ephemeral key pair, then the transport keys;
// BM_ComponentHandshakeComputingSs is the same with ss computed in the handshake, as before.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "zlwire/handshake.h"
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

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // A handshake in X25519 operations: at most 4.5 of them.
    std::printf("TARGET BM_ComponentHandshake/1 4.5\n");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
