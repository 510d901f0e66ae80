// The worked example of docs/management-protocol.md, recomputed with the code both sides run:
// every value the document shows is what a client and a component compute and send, and the
// test reads the document itself, so that the two cannot drift apart.
#include "zlwire/handshake.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "zlwire/crypto.h"
#include "zlwire/messages.h"

namespace com {
namespace zelto {
namespace management {
namespace {

// The example's inputs: the management key and the two fixed ephemeral private keys (real ones
// are random).
const char kKey[] = "example-key";
const char kInitiatorPrivate[] = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
const char kResponderPrivate[] = "2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40";

// What follows from them, as the document shows it.
const char kPsk[] = "c018c41c1afaf2c0b66c64f97d0ee135657b699ad260f299234cd40a5d625e0e";
const char kPrologue[] = "7a6c2d6d616e6167656d656e7400000002";
const char kInitialHash[] = "f0b890826fb8e6584af6948d227169c381c9ed6a4c1c90df4b9ff454fa947f7b";
const char kPrologueHash[] = "1ea7e4ae48769f28e99e7a15b54a78dab2df5ecd263e6fbfc2297cbe411f9217";
const char kInitiatorPublic[] = "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c";
const char kResponderPublic[] = "5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b";
const char kMessage1[] =
    "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c"
    "afa40538de7c20a106a018d2ce34b371";
const char kMessage2[] =
    "5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b"
    "fa9e72ed653c178e1241e20633d4d55ef3e82ae9";
const char kHandshakeHash[] = "eb294e4bce35c1b519cf85224450511fab214a18aa890afed43d25fc85a0a35c";
const char kInitiatorKey[] = "3b7b6003de16e58a7c881c55c149384d12476d47feead3b08992911b2c3bec9c";
const char kResponderKey[] = "bc5f9e1dac4b59286fcd85d63020fa760ebc5b15ebfceef5f6a50e4bbca6dd3b";

const char kHelloJson[] =
    R"({"noise":"07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7cafa40538de7c20a1)"
    R"(06a018d2ce34b371","protocol":"zl-management","type":"hello","versions":[2]})";
const char kWelcomeJson[] =
    R"({"auth":"noise-nnpsk0","noise":"5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768)"
    R"(f1a67bfa9e72ed653c178e1241e20633d4d55ef3e82ae9","type":"welcome","version":2})";
const char kRequestJson[] = R"({"args":{},"id":1,"op":"getName","type":"request"})";
const char kResponseJson[] = R"({"id":1,"ok":true,"result":"zlsample","type":"response"})";

const char kSealedRequestFrame[] =
    "00000042"
    "9e0bcc0c71d69c21e226ba9427e32766a3daa5d302b868a28933e817dd4483ea"
    "57c64cf60eae5bb4733e32ebb5a7ff1391a59bccc8162ddf96c7f4ab786adeab"
    "a3d7";
const char kSealedResponseFrame[] =
    "00000048"
    "0ad7901702a74b9d9c13d4e28d739f5e72213b136df4778e5700d0f2d968e843"
    "ba7450eb1ce73b57bbf811335ab2b8bbe8b1b6c0f01b2c1863c08f4dccde230c"
    "c0686bd2848949ba";

std::string hex(const std::string& bytes) {
    return toHex(bytes.data(), bytes.size());
}

noise::Key key(const char* hexText) {
    noise::Key k{};
    EXPECT_TRUE(fromHex(hexText, k)) << hexText;
    return k;
}

// The 4-byte big-endian length, then the payload.
std::string frameHex(const std::string& payload) {
    std::string frame;
    const std::size_t start = beginFrame(frame);
    frame += payload;
    EXPECT_TRUE(endFrame(frame, start));
    return hex(frame);
}

// Seals `payload` with `cipher` as a frame's payload is sealed: ciphertext, then the tag.
std::string sealWith(noise::CipherState& cipher, const std::string& payload) {
    std::string sealed = payload + std::string(noise::kTagBytes, '\0');
    EXPECT_TRUE(cipher.encrypt(nullptr, 0, reinterpret_cast<uint8_t*>(&sealed[0]), payload.size()));
    return sealed;
}

// Opens a whole sealed frame with `channel`; the message's bytes, or "<refused>".
std::string openFrame(SecureChannel& channel, const std::string& frame) {
    std::string payload = frame.substr(kFrameHeaderBytes);
    return channel.open(payload) ? payload : std::string("<refused>");
}

TEST(WorkedExample, EveryValueIsWhatBothSidesCompute) {
    const std::vector<uint32_t> versions = {kProtocolVersion};
    ASSERT_EQ(kProtocolVersion, 2u) << "the example shows version 2";
    EXPECT_EQ(toHex(channelKey(kKey)), kPsk);
    const std::string prologue = handshakePrologue(versions);
    EXPECT_EQ(hex(prologue), kPrologue);
    // The handshake hash before the first message: the name's hash, then the prologue mixed in.
    const Digest initial = sha256(std::string(noise::kProtocolName));
    EXPECT_EQ(toHex(initial), kInitialHash);
    EXPECT_EQ(toHex(sha256(std::string(initial.begin(), initial.end()) + prologue)), kPrologueHash);

    const noise::KeyPair initiatorKeys = noise::KeyPair::fromPrivateKey(key(kInitiatorPrivate));
    const noise::KeyPair responderKeys = noise::KeyPair::fromPrivateKey(key(kResponderPrivate));
    EXPECT_EQ(toHex(initiatorKeys.publicKey), kInitiatorPublic);
    EXPECT_EQ(toHex(responderKeys.publicKey), kResponderPublic);
    noise::Handshake client(noise::Handshake::Role::kInitiator, channelKey(kKey), prologue,
                            initiatorKeys);
    noise::Handshake component(noise::Handshake::Role::kResponder, channelKey(kKey), prologue,
                               responderKeys);

    // The client's hello, as the client library and the generic encoder write it.
    Hello hello{versions, std::string()};
    ASSERT_TRUE(client.writeMessage(std::string(), hello.noise));
    EXPECT_EQ(hex(hello.noise), kMessage1);
    std::string helloFrame;
    ASSERT_TRUE(appendHelloFrame(helloFrame, hello));
    EXPECT_EQ(hex(helloFrame), frameHex(kHelloJson));
    EXPECT_EQ(encodeFrame(makeHello(hello)), helloFrame);

    // The component's welcome.
    std::string payload;
    ASSERT_TRUE(component.readMessage(hello.noise, payload));
    EXPECT_TRUE(payload.empty());
    Welcome welcome{kProtocolVersion, true, std::string()};
    ASSERT_TRUE(component.writeMessage(versionPayload(kProtocolVersion), welcome.noise));
    EXPECT_EQ(hex(welcome.noise), kMessage2);
    std::string welcomeFrame;
    ASSERT_TRUE(appendWelcomeFrame(welcomeFrame, welcome));
    EXPECT_EQ(hex(welcomeFrame), frameHex(kWelcomeJson));
    EXPECT_EQ(encodeFrame(makeWelcome(welcome)), welcomeFrame);

    ASSERT_TRUE(client.readMessage(welcome.noise, payload));
    uint32_t proven = 0;
    ASSERT_TRUE(readVersionPayload(payload, proven));
    EXPECT_EQ(proven, kProtocolVersion);
    ASSERT_TRUE(client.complete() && component.complete());
    EXPECT_EQ(toHex(client.handshakeHash()), kHandshakeHash);
    EXPECT_EQ(toHex(component.handshakeHash()), kHandshakeHash);

    // The first frame each way after the welcome, sealed with nonce 0 of its direction.
    SecureChannel clientChannel(client.transportKeys());
    SecureChannel componentChannel(component.transportKeys());
    std::string request;
    ASSERT_TRUE(appendRequestFrame(request, 1, "getName", Json::object()));
    EXPECT_EQ(hex(request), frameHex(kRequestJson));
    ASSERT_TRUE(clientChannel.seal(request, 0));
    EXPECT_EQ(hex(request), kSealedRequestFrame);
    EXPECT_EQ(openFrame(componentChannel, request), kRequestJson);

    std::string response;
    ASSERT_TRUE(appendResultFrame(response, 1, "zlsample"));
    EXPECT_EQ(hex(response), frameHex(kResponseJson));
    ASSERT_TRUE(componentChannel.seal(response, 0));
    EXPECT_EQ(hex(response), kSealedResponseFrame);
    EXPECT_EQ(openFrame(clientChannel, response), kResponseJson);

    // The transport keys shown are the ones that sealed those frames.
    noise::CipherState initiatorSends(key(kInitiatorKey)), responderSends(key(kResponderKey));
    EXPECT_EQ(frameHex(sealWith(initiatorSends, kRequestJson)), kSealedRequestFrame);
    EXPECT_EQ(frameHex(sealWith(responderSends, kResponseJson)), kSealedResponseFrame);
}

// The document's text with every blank and line end removed: long hex values are shown in
// lines there.
std::string documentWithoutBlanks() {
    std::ifstream in(std::string(ZL_SOURCE_DIR) + "/docs/management-protocol.md");
    EXPECT_TRUE(in) << "cannot read docs/management-protocol.md under " << ZL_SOURCE_DIR;
    std::ostringstream text;
    text << in.rdbuf();
    std::string compact;
    for (char c : text.str()) {
        if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
    }
    return compact;
}

TEST(WorkedExample, TheDocumentShowsEveryValue) {
    const std::string document = documentWithoutBlanks();
    ASSERT_FALSE(document.empty());
    const std::pair<const char*, const char*> values[] = {
        {"initiator's ephemeral private key", kInitiatorPrivate},
        {"responder's ephemeral private key", kResponderPrivate},
        {"pre-shared key", kPsk},
        {"prologue", kPrologue},
        {"initial handshake hash", kInitialHash},
        {"handshake hash after the prologue", kPrologueHash},
        {"initiator's ephemeral public key", kInitiatorPublic},
        {"responder's ephemeral public key", kResponderPublic},
        {"message 1", kMessage1},
        {"message 2", kMessage2},
        {"final handshake hash", kHandshakeHash},
        {"initiator's transport key", kInitiatorKey},
        {"responder's transport key", kResponderKey},
        {"hello JSON", kHelloJson},
        {"welcome JSON", kWelcomeJson},
        {"request JSON", kRequestJson},
        {"response JSON", kResponseJson},
        {"sealed request frame", kSealedRequestFrame},
        {"sealed response frame", kSealedResponseFrame},
    };
    for (const auto& value : values) {
        EXPECT_NE(document.find(value.second), std::string::npos)
            << "docs/management-protocol.md does not show the " << value.first << ": "
            << value.second;
    }
    // The plain frames of the handshake are shown as their length prefix, then their text.
    for (const char* json : {kHelloJson, kWelcomeJson}) {
        const std::string prefix = frameHex(json).substr(0, 2 * kFrameHeaderBytes);
        const std::size_t text = document.find(json);
        const std::size_t length = document.rfind(prefix, text);
        EXPECT_TRUE(text != std::string::npos && length != std::string::npos && text - length < 100)
            << "docs/management-protocol.md does not show the length " << prefix << " right before "
            << json;
    }
}

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com
