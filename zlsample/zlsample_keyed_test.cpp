// zlsample with a key pair and a clients file, as a real process on loopback, driven by a bare
// client of the wire protocol: authentication, roles, the audit trail in its log, reloads on
// SIGHUP, and peers without a listed key that try to wear it down.
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "attack_util.h"
#include "process.h"
#include "raw_client_test_util.h"
#include "zlidentity/identity.h"
#include "zlidentity/identity_file.h"
#include "zlwire/operations.h"

namespace {

using namespace com::zelto::management;
using com::zelto::agent::testing::RawClient;
using Got = RawClient::Got;
using Clock = std::chrono::steady_clock;

using zltest::eventually;
using zltest::kSanitized;
using zltest::statusKb;
using zltest::underEmulator;

const std::string kFrameFailed =
    "a frame failed authentication: it was altered, injected, replayed or reordered, or one "
    "before it was lost";

// One zlsample process with its own key pair and a clients file listing an admin ("ann") and a
// monitor ("mon"), in a fresh directory, on a free port.
class KeyedSample {
  public:
    explicit KeyedSample(std::vector<std::string> extra = {}) : port_(zltest::freePort()) {
        writeKeyPairFiles(keyFile(), componentKey, "zlsample");
        writeClients(clientsText());
        std::vector<std::string> args = {"--port",         std::to_string(port_), "--log-dir",
                                         dir_.path(),      "--key-file",          keyFile(),
                                         "--clients-file", clientsFile()};
        args.insert(args.end(), extra.begin(), extra.end());
        zltest::RunOptions options;
        options.workDir = dir_.path();
        process_ = std::make_unique<zltest::Process>(zltest::programPath("zlsample/zlsample"), args,
                                                     options);
        ready_ = zltest::waitForPort(port_, 30000);
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    zltest::Process& process() { return *process_; }
    std::string keyFile() const { return dir_.file("component-key"); }
    std::string clientsFile() const { return dir_.file("clients"); }
    std::string log() const { return zltest::readFile(dir_.file("zlsample.log")); }
    // True once the log holds `text` (the audit trail is written by the component's threads).
    bool logged(const std::string& text) const {
        return eventually([&] { return log().find(text) != std::string::npos; });
    }
    std::string clientsText(bool withAnn = true) const {
        std::string text;
        if (withAnn) text += "admin zelto-x25519 " + keyToBase64(admin.publicKey) + " ann\n";
        return text + "monitor zelto-x25519 " + keyToBase64(monitor.publicKey) + " mon\n";
    }
    void writeClients(const std::string& text) const { zltest::writeFile(clientsFile(), text); }
    // A client past the handshake.
    std::unique_ptr<RawClient> client(const noise::KeyPair& key) const {
        auto c = std::make_unique<RawClient>(static_cast<uint16_t>(port_));
        EXPECT_EQ(c->handshake(key, componentKey.publicKey), kAuthNoise);
        return c;
    }
    static std::string from(const RawClient& c) {
        return "from 127.0.0.1:" + std::to_string(c.localPort());
    }

    const noise::KeyPair componentKey = noise::KeyPair::generate();
    const noise::KeyPair admin = noise::KeyPair::generate();
    const noise::KeyPair monitor = noise::KeyPair::generate();
    const noise::KeyPair stranger = noise::KeyPair::generate();

  private:
    zltest::TempDir dir_;
    int port_;
    std::unique_ptr<zltest::Process> process_;
    bool ready_ = false;
};

std::string resultOf(const Json& response) {
    if (!response.is_object() || !response.value("ok", false)) return "<failed: " + response.dump();
    return response["result"].is_string() ? response["result"].get<std::string>()
                                          : response["result"].dump();
}

std::string errorOf(const Json& response) {
    if (!response.is_object() || response.value("ok", true)) return "<no error: " + response.dump();
    return response["error"];
}

// The audit trail is written whatever the log level: here the log is otherwise off.
TEST(ZlsampleKeyedTest, ServesListedClientsByTheirRolesAndAuditsWhatChangesState) {
    KeyedSample sample({"--log-level", "OFF"});
    ASSERT_TRUE(sample.ready()) << sample.process().err();
    EXPECT_TRUE(sample.logged("management key " + fingerprint(sample.componentKey.publicKey)));

    auto mon = sample.client(sample.monitor);
    EXPECT_EQ(resultOf(mon->call("getName")), "zlsample");
    EXPECT_EQ(resultOf(mon->call("doRequest", requestArgs("echo", {"a", "b"}, ""))), "a b");
    EXPECT_EQ(
        resultOf(mon->call("doRequest", requestArgs("stats", {}, ""))).rfind("operations=", 0), 0u);
    EXPECT_EQ(errorOf(mon->call("shutdown", {{"reason", "x"}})),
              "permission denied: shutdown needs the admin role, and client \"mon\" has the "
              "monitor role");
    EXPECT_EQ(errorOf(mon->call("doRequest", requestArgs("setLogFile", {"x.log"}, ""))),
              "permission denied: doRequest setLogFile needs the admin role, and client \"mon\" "
              "has the monitor role");
    EXPECT_EQ(resultOf(mon->call("getName")), "zlsample");  // still usable
    const std::string monitorSays = "audit: client \"mon\" " +
                                    fingerprint(sample.monitor.publicKey) + " (monitor) " +
                                    KeyedSample::from(*mon) + ": ";
    EXPECT_TRUE(
        sample.logged(monitorSays + R"(shutdown {"reason":"x"}: refused: needs the admin role)"));

    auto ann = sample.client(sample.admin);
    EXPECT_EQ(resultOf(ann->call("setLogLevel", {{"level", "OFF"}})), "null");
    EXPECT_TRUE(sample.logged("audit: client \"ann\" " + fingerprint(sample.admin.publicKey) +
                              " (admin) " + KeyedSample::from(*ann) +
                              R"(: setLogLevel {"level":"OFF"}: ok)"));

    RawClient stranger(static_cast<uint16_t>(sample.port()));
    const std::string refused = "authentication failed: the client key " +
                                fingerprint(sample.stranger.publicKey) + " is not accepted here";
    EXPECT_EQ(stranger.handshake(sample.stranger, sample.componentKey.publicKey),
              "error: " + refused);
    EXPECT_TRUE(
        sample.logged("audit: handshake refused " + KeyedSample::from(stranger) + ": " + refused));
    // Queries leave no line; every line is one audit entry.
    EXPECT_EQ(sample.log().find("getName"), std::string::npos);
    EXPECT_TRUE(sample.process().running());
}

TEST(ZlsampleKeyedTest, SighupReadsTheClientsFileAgain) {
    KeyedSample sample;
    ASSERT_TRUE(sample.ready()) << sample.process().err();
    auto ann = sample.client(sample.admin);
    auto mon = sample.client(sample.monitor);

    sample.writeClients(sample.clientsText(false));
    sample.process().signal(SIGHUP);
    Json m;
    ASSERT_EQ(ann->receive(m, 10000), Got::kMessage);
    EXPECT_EQ(m.value("message", ""),
              "closed: the client's key was removed from the component's clients file");
    EXPECT_TRUE(ann->closedWithin(5000));
    EXPECT_TRUE(
        sample.logged("audit: clients file " + sample.clientsFile() + " reloaded: 1 clients"));
    EXPECT_TRUE(sample.logged("audit: client \"ann\" " + fingerprint(sample.admin.publicKey) + " " +
                              KeyedSample::from(*ann) +
                              ": closed: key removed from the clients file"));

    // A broken file keeps the list in force.
    sample.writeClients(sample.clientsText() + "admin zelto-x25519 nokey x\n");
    sample.process().signal(SIGHUP);
    EXPECT_TRUE(sample.logged("audit: clients file " + sample.clientsFile() +
                              " not reloaded, keeping the previous 1 clients: clients file " +
                              sample.clientsFile() + ": line 3: "));
    EXPECT_EQ(resultOf(mon->call("getName")), "zlsample");
    RawClient again(static_cast<uint16_t>(sample.port()));
    EXPECT_EQ(again.handshake(sample.admin, sample.componentKey.publicKey)
                  .rfind("error: authentication failed: the client key", 0),
              0u);
    EXPECT_TRUE(sample.process().running());
}

TEST(ZlsampleKeyedTest, RefusesToStartWithAKeyAloneAClientsFileAloneOrABadFile) {
    zltest::TempDir dir;
    const std::string key = dir.file("key"), clients = dir.file("clients"), bad = dir.file("bad");
    writeKeyPairFiles(key, noise::KeyPair::generate(), "c");
    zltest::writeFile(clients, "admin zelto-x25519 " +
                                   keyToBase64(noise::KeyPair::generate().publicKey) + " ann\n");
    zltest::writeFile(bad, "# first\nroot zelto-x25519 " +
                               keyToBase64(noise::KeyPair::generate().publicKey) + " ann\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;  // the start of standard error
    } const cases[] = {
        {{"--key-file", key},
         "zlsample: the key file " + key +
             " needs a clients file: without one the component would accept no client\n"},
        {{"--clients-file", clients},
         "zlsample: the clients file " + clients +
             " needs a key file: clients know the component by its key\n"},
        {{"--key-file", key, "--clients-file", bad},
         "zlsample: clients file " + bad + ": line 2: unknown role 'root' (monitor or admin)\n"},
        {{"--key-file", key + ".pub", "--clients-file", clients},
         "zlsample: key file " + key + ".pub: "},
        {{"--address", "0.0.0.0", "--clients-file", clients},
         "zlsample: the clients file " + clients + " needs a key file"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.message);
        std::vector<std::string> args = {"--port", std::to_string(zltest::freePort()), "--log-dir",
                                         dir.path()};
        args.insert(args.end(), test.args.begin(), test.args.end());
        auto r = zltest::run(zltest::programPath("zlsample/zlsample"), args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err.rfind(test.message, 0), 0u) << r.err;
    }
    auto help = zltest::run(zltest::programPath("zlsample/zlsample"), {"--help"});
    EXPECT_NE(help.out.find("--clients-file FILE"), std::string::npos);
}

// Frames that were altered, injected or too large end the connection they came on, never the
// component, and run nothing.
TEST(ZlsampleKeyedTest, TamperedAndOversizedFramesEndOnlyTheirConnection) {
    KeyedSample sample;
    ASSERT_TRUE(sample.ready()) << sample.process().err();
    auto bystander = sample.client(sample.monitor);
    {
        SCOPED_TRACE("an altered frame");
        auto ann = sample.client(sample.admin);
        std::string frame = ann->frame(makeRequest(1, "shutdown", {{"reason", "altered"}}));
        frame[frame.size() - 3] ^= 0x20;
        ann->sendBytes(frame);
        Json m;
        ASSERT_EQ(ann->receive(m), Got::kMessage);
        EXPECT_EQ(m.value("message", ""), kFrameFailed);
        EXPECT_TRUE(ann->closedWithin(5000));
    }
    {
        SCOPED_TRACE("a plain frame injected");
        auto ann = sample.client(sample.admin);
        ann->sendBytes(encodeFrame(makeRequest(1, "shutdown", {{"reason", "injected"}})));
        Json m;
        ASSERT_EQ(ann->receive(m), Got::kMessage);
        EXPECT_EQ(m.value("message", ""), kFrameFailed);
    }
    {
        SCOPED_TRACE("a hello over the limit of the handshake");
        RawClient big(static_cast<uint16_t>(sample.port()));
        std::string payload(kMaxHandshakeFrameBytes + 1, ' ');
        payload.front() = '{';
        payload.back() = '}';
        const uint32_t n = kMaxHandshakeFrameBytes + 1;
        big.sendBytes(std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                  static_cast<char>(n >> 8), static_cast<char>(n)} +
                      payload);
        Json m;
        ASSERT_EQ(big.receive(m), Got::kMessage);
        EXPECT_EQ(m.value("message", ""),
                  "malformed message: frame of 16385 bytes exceeds the limit of 16384 bytes");
    }
    EXPECT_EQ(resultOf(bystander->call("getName")), "zlsample");
    EXPECT_TRUE(sample.process().running());
    EXPECT_EQ(sample.log().find("shutting down"), std::string::npos);
}

// --- peers without a listed key that try to wear the component down ---------------------------

using zltest::Attack;
using zltest::frameOf;

// During each attack a listed client gets through the handshake and its query answered within
// the bound, every time, and the component's memory stays small and returns to where it was.
TEST(ZlsampleKeyedAttackTest, PeersWithoutAListedKeyLockNobodyOutAndHoldNoMemory) {
    // The goal is 1 s; the emulator and the sanitizers run everything several times slower. The
    // component pays for peers not yet authenticated from a share of its CPU time, so what that
    // share buys shrinks with the emulator's slowness, and the wait of a client queued behind the
    // attack's connections grows with it (seen above 6 s with every core busy).
    const auto bound = std::chrono::milliseconds(underEmulator() ? 15000
                                                 : kSanitized    ? 5000
                                                                 : 1000);
    const bool absoluteMemory = !underEmulator() && !kSanitized;

    std::string costly = R"({"protocol":"zl-management","type":"hello","versions":[3],"x":[)";
    while (costly.size() < kMaxHandshakeFrameBytes - 8) costly += "{},";
    costly += "{}]}";
    const std::string costlyFrame = frameOf(costly);

    struct Case {
        const char* what;
        int connections;
        int periodMs;
        // Made once the component's key is known.
        std::function<Attack::Step(const KeyedSample&)> opening;
        Attack::Step tick;
    };
    const Case cases[] = {
        // Connections that never send a byte, reopened as soon as they are closed.
        {"300 silent connections", 300, 20, nullptr, nullptr},
        // A frame of 1 MiB announced, then sent a byte at a time.
        {"1 MiB frames sent slowly", 300, 100,
         [](const KeyedSample&) {
             return [](int fd) { Attack::sendAll(fd, std::string("\x00\x10\x00\x00", 4)); };
         },
         [](int fd) { Attack::sendAll(fd, "["); }},
        // Hellos as large and as costly to parse as the component takes from a stranger.
        {"costly hellos", 32, 1,
         [&](const KeyedSample&) { return [&](int fd) { Attack::sendAll(fd, costlyFrame); }; },
         nullptr},
        // A recorded hello of a key the component does not list, with the largest first flight,
        // replayed: each costs the component its key agreements and a refusal.
        {"replayed hellos of an unlisted key", 32, 1,
         [](const KeyedSample& sample) {
             Hello hello{{kProtocolVersion}, std::string()};
             noise::Handshake handshake(noise::Handshake::Role::kInitiator,
                                        handshakePrologue(hello.versions), sample.stranger,
                                        sample.componentKey.publicKey, noise::KeyPair::generate());
             std::string flight;
             while (flight.size() + 60 < kMaxFirstFlightBytes)
                 flight += encodeFrame(makeRequest(1, "getName"));
             handshake.writeMessage(flight, hello.noise);
             const std::string frame = encodeFrame(makeHello(hello));
             return [frame](int fd) { Attack::sendAll(fd, frame); };
         },
         nullptr},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        KeyedSample sample;
        ASSERT_TRUE(sample.ready()) << sample.process().err();
        const pid_t pid = sample.process().pid();
        // A listed client's handshake with its query inside, answered within the bound.
        auto probe = [&] {
            const auto start = Clock::now();
            // The hello made before connecting, as libzlclient makes it: a flood of newcomers
            // displaces a connection that stays silent in the handshake for long.
            std::string auth;
            // Waited for longer than the bound, so that a slow answer shows as the bound
            // exceeded, with its time, rather than as no answer.
            auto c = RawClient::connectKeyed(
                static_cast<uint16_t>(sample.port()), sample.monitor, sample.componentKey.publicKey,
                com::zelto::agent::testing::firstFlight({makeRequest(1, "ping")}), auth, 20000);
            Json m;
            const Got got = c->receive(m, 20000);
            const auto took = Clock::now() - start;
            EXPECT_EQ(auth, kAuthNoise);
            EXPECT_EQ(got, Got::kMessage);
            EXPECT_EQ(m, makeResult(1, true));
            EXPECT_LE(took, bound)
                << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                << " ms";
        };
        probe();
        // The attack, with a listed client's probes in its midst; the highest resident memory
        // meanwhile.
        auto attackRound = [&] {
            long highest = 0;
            Attack attack(sample.port(), test.connections, test.periodMs,
                          test.opening ? test.opening(sample) : nullptr, test.tick);
            EXPECT_TRUE(eventually([&] { return attack.opened() >= test.connections; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            for (int i = 0; i < 5; ++i) {
                SCOPED_TRACE("probe " + std::to_string(i));
                probe();
                highest = std::max(highest, statusKb(pid, "VmRSS"));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return highest;
        };
        // Under the emulator the memory measured is qemu's, which keeps what the first round
        // of an attack made it translate and allocate (about 2 MiB for the costly hellos): the
        // baseline is taken after one round there. A loaded machine may make the measured round
        // run paths the first did not; expectAttackMemoryBounded allows for their translations.
        if (underEmulator()) attackRound();
        const long baseline = statusKb(pid, "VmRSS");
        const long highest = std::max(baseline, attackRound());
        EXPECT_TRUE(sample.process().running());
        // AddressSanitizer keeps freed memory in quarantine: resident memory says nothing there.
        if (kSanitized) continue;
        zltest::expectAttackMemoryBounded(pid, baseline, highest, absoluteMemory);
    }
}

}  // namespace
