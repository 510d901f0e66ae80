// What one keyed handshake costs the component: reading a client's message 1 and writing its
// message 2 (four X25519 operations and a fresh ephemeral key pair, then the transport keys), in
// CPU time, beside one X25519 operation alone. A flood of valid-looking hellos costs the component
// this much per hello; what it costs is bounded by the slots kept for handshakes, not by this.
#include <benchmark/benchmark.h>
#include <sodium.h>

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

// Messages 1 of many clients to one component, made before the timing starts.
struct Fixture {
    noise::KeyPair component = noise::KeyPair::generate();
    std::string prologue = handshakePrologue({kProtocolVersion});
    std::vector<std::string> messages;

    explicit Fixture(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            noise::Handshake client(noise::Handshake::Role::kInitiator, prologue,
                                    noise::KeyPair::generate(), component.publicKey,
                                    noise::KeyPair::generate());
            std::string message;
            client.writeMessage("", message);
            messages.push_back(message);
        }
    }
};

// The component's side of one handshake, ephemeral key pair included.
void BM_ComponentHandshake(benchmark::State& state) {
    Fixture fixture(64);
    std::size_t next = 0;
    for (auto _ : state) {
        noise::Handshake handshake(noise::Handshake::Role::kResponder, fixture.prologue,
                                   fixture.component, noise::Key{}, noise::KeyPair::generate());
        std::string payload, reply;
        if (!handshake.readMessage(fixture.messages[next++ % fixture.messages.size()], payload) ||
            !handshake.writeMessage(versionPayload(kProtocolVersion), reply)) {
            state.SkipWithError("the handshake failed");
            break;
        }
        benchmark::DoNotOptimize(handshake.transportKeys());
    }
}
BENCHMARK(BM_ComponentHandshake)->Arg(1);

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

BENCHMARK_MAIN();
