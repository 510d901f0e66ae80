// Bytes as the agent receives them from a client, through the whole component side: the
// session's framing and handshake, then every request run against a component. The first byte
// chooses whether the component holds a key. Whatever comes in, what goes out must be sound
// frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "dispatcher.h"
#include "libzlagent/session.h"
#include "zlidentity/identity.h"

using namespace com::zelto::agent;
using namespace com::zelto::management;

namespace {

class FixedComponent : public ComponentHandler {
  public:
    bool deepPing() override { return true; }
    uint32_t getPID() override { return 1; }
    double getVMemory() override { return 1.5; }
    double getPMemory() override { return 0.5; }
    void shutdown(const std::string&) override {}
    uint64_t getUptime() override { return 1; }
    std::string getName() override { return "n"; }
    std::string getType() override { return "t"; }
    uint64_t getPhysicalId() override { return 1; }
    uint64_t getLogicalId() override { return 2; }
    LogLevel getLogLevel() override { return level; }
    void setLogLevel(LogLevel l) override { level = l; }
    std::string getComponentVersion() override { return "1"; }
    std::string getProductVersion() override { return "1"; }
    std::string getBuildNumber() override { return "1"; }
    std::string getBuildPlatform() override { return "p"; }
    std::string getHostname() override { return "h"; }
    std::string getUsername() override { return "u"; }
    std::string getCurrentDirectory() override { return "/"; }
    std::string doRequest(const std::string& type, const std::vector<std::string>& args,
                          const std::string& body) override {
        std::string all = type + body;
        for (const auto& a : args) all += a;
        return all;
    }
    InfoEntries getInfo(const std::string& category) override { return {{category, category}}; }
    ConnectionList getConnections() override { return {}; }
    bool disconnectSender(ComponentIDTuple id, const std::string&) override {
        return id.firstId == id.secondId;
    }
    bool disconnectReceiver(ComponentIDTuple, const std::string&) override { return false; }

    LogLevel level = com::zelto::generic_component::LOG_LEVEL_INFO;
};

noise::KeyPair fixedKey(uint8_t seed) {
    noise::Key privateKey{};
    privateKey.fill(seed);
    return noise::KeyPair::fromPrivateKey(privateKey);
}

// A component with a key, listing one client of each role; doRequest "echo" is read-only.
std::shared_ptr<const SessionKeys> componentKeys() {
    static const std::shared_ptr<const SessionKeys> keys = std::make_shared<const SessionKeys>(
        fixedKey(1),
        parseAcceptedClients("admin zelto-x25519 " + keyToBase64(fixedKey(2).publicKey) +
                             " a\nmonitor zelto-x25519 " + keyToBase64(fixedKey(3).publicKey) +
                             " m\n"),
        [](const std::string& type) { return type == "echo"; });
    return keys;
}

// Every byte the session sent must decode as whole, valid frames. A hello that carries a
// handshake message for the key gets a keyed welcome, and every frame behind it is sealed with
// keys this target does not hold: those must be whole frames with room for their tag.
void checkFrames(const std::string& out) {
    FrameDecoder decoder;
    decoder.feed(out.data(), out.size());
    bool sealed = false;
    std::string payload;
    while (decoder.nextPayload(payload) == FrameDecoder::Status::kMessage) {
        if (sealed) {
            if (payload.size() < noise::kTagBytes) std::abort();
            continue;
        }
        Json message;
        Welcome welcome;
        std::string error;
        if (!parsePayload(payload.data(), payload.size(), message, error)) std::abort();
        sealed = parseWelcome(message, welcome, error) && welcome.authenticated;
        if (sealed) decoder.setMaxFrameBytes(kMaxSealedFrameBytes);
    }
    if (decoder.failed() || decoder.midFrame()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Session session((data[0] & 1) ? componentKeys() : nullptr);
    FixedComponent component;
    std::string out;
    std::size_t at = 1;
    std::size_t piece = (data[0] >> 1) % 17 + 1;
    while (at < size) {
        std::size_t take = piece < size - at ? piece : size - at;
        session.feed(data + at, take, out);
        at += take;
        piece = piece * 5 % 23 + 1;
        Request request;
        while (session.nextRequest(request)) {
            AnswerMode mode;
            Json response = runOperation(component, request, 15903, mode);
            Response parsed;
            std::string error;
            if (!parseResponse(response, parsed, error)) std::abort();
            // The agent writes answers without the tree: the same bytes.
            std::string direct, viaTree;
            answerOperation(component, request, 15903, direct);
            if (appendFrame(viaTree, response) && direct != viaTree) std::abort();
            out += direct;
        }
    }
    session.appendFarewell(out);
    checkFrames(out);
    return 0;
}
