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
#include "zlwire/key_text.h"
#include "zlwire/messages.h"
#include "zlwire/proof.h"

namespace com {
namespace zelto {
namespace management {
namespace {

// The example's inputs: the four private keys (the static ones from key files, fixed ephemeral
// ones where real ones are random) and the first flight's one request.
const char kClientStaticPrivate[] =
    "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
const char kClientEphemeralPrivate[] =
    "2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40";
const char kComponentStaticPrivate[] =
    "4142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60";
const char kComponentEphemeralPrivate[] =
    "6162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80";

// What follows from them, as the document shows it.
const char kClientStaticPublic[] =
    "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c";
const char kClientEphemeralPublic[] =
    "5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b";
const char kComponentStaticPublic[] =
    "64b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d48466";
const char kComponentEphemeralPublic[] =
    "244fe3b963e899dd295baffce248d3530f3a9a7479ba063002680ebfe7adad49";
// The 32 bytes of a key take 44 base64 characters, the last one padding. The fingerprints are
// shown without padding.
const char kComponentKeyBase64[] = "ZLEBsdC+WocEvQePmJUAH8A+jp+VIvGI3RKNmEbUhGY=";
const char kComponentFingerprint[] = "SHA256:vIQduP6j79hFVaf47rklAzyQydUDSxpMSKbIfePA694";
const char kClientKeyBase64[] = "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw=";
const char kClientFingerprint[] = "SHA256:qqj/9wO1CyKX9PbhNQj3JCDZb9Aeu4TLB0RJyq72QEE";
// The protocol's name, then the single offered version 3 as the four bytes 00000003.
const char kPrologue[] = "7a6c2d6d616e6167656d656e7400000003";
const char kInitialHash[] = "4e6f6973655f494b5f32353531395f436861436861506f6c795f534841323536";
const char kPrologueHash[] = "d4d700f1dc3bc8370fb4a249a95f983118dc2306a84f0a42b73fb714d6a41e27";
const char kPreMessageHash[] = "4ac90984bee0392d4ba162ab92a644ef0f6e470e4488eaab52250a8de3eea239";
// The request's JSON has 50 bytes, so the frame starts with 00000032 and is 54 bytes long in all.
const char kFirstFlight[] =
    "000000327b2261726773223a7b7d2c226964223a312c226f70223a226765744e"
    "616d65222c2274797065223a2272657175657374227d";
// 150 bytes: the client's ephemeral public key in clear (32), its static public key sealed with a
// tag (32 + 16), and the first flight sealed with a tag (54 + 16).
const char kMessage1[] =
    "5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b"
    "46a29af5ec4483a759c3537de9d8be0e9de3f950dcde27a868221e1ede553a69"
    "6cbcab771f2355a2196229ef30bd970bba9541922d28e89431669203481b5fcd"
    "8092886d2d2993ce6398e079d9f12cefd4be0880e4be408075aff0088596267c"
    "a4f2b52c1dd7ffccad9f4ff38d5d2f5ac576a5385747";
const char kMessage1Hash[] = "fffeeac90d853cc7395365f2dbc5d58950543e6f268e1272de7296f53e532a5b";
// 52 bytes: the component's ephemeral public key in clear (32), then the four-byte version sealed
// with its tag (4 + 16).
const char kMessage2[] =
    "244fe3b963e899dd295baffce248d3530f3a9a7479ba063002680ebfe7adad49"
    "2713d5b2b8631494f3c98c3e9273834b207d3f98";
const char kHandshakeHash[] = "898dec58bc234d57768e18c9536644e44716b242a74598b92d333dc54caa40a4";
// One key per direction: the client seals with this one and the component with the next.
const char kInitiatorKey[] = "679729f997d3f56e22953220f54bef42052ce634f42c94815383afac6054db21";
const char kResponderKey[] = "5efa4ae7c4f2854c7eb93bfa6ac2610553f2ecf06b2dbfe2ee4c4d88ebab629e";

// Compared byte for byte, so the order of the members and the absence of blanks are part of what
// is checked.
const char kHelloJson[] =
    R"({"noise":"5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b46a29af5ec4483)"
    R"(a759c3537de9d8be0e9de3f950dcde27a868221e1ede553a696cbcab771f2355a2196229ef30bd970bba9541)"
    R"(922d28e89431669203481b5fcd8092886d2d2993ce6398e079d9f12cefd4be0880e4be408075aff008859626)"
    R"(7ca4f2b52c1dd7ffccad9f4ff38d5d2f5ac576a5385747","protocol":"zl-management","type":"hello)"
    R"(","versions":[3]})";
const char kWelcomeJson[] =
    R"({"auth":"noise-ik","noise":"244fe3b963e899dd295baffce248d3530f3a9a7479ba063002680ebfe7ad)"
    R"(ad492713d5b2b8631494f3c98c3e9273834b207d3f98","type":"welcome","version":3})";
const char kRequestJson[] = R"({"args":{},"id":1,"op":"getName","type":"request"})";
const char kResponseJson[] = R"({"id":1,"ok":true,"result":"zlsample","type":"response"})";
const char kSecondRequestJson[] =
    R"({"args":{"level":"DEBUG"},"id":2,"op":"setLogLevel","type":"request"})";
const char kSecondResponseJson[] = R"({"id":2,"ok":true,"result":null,"type":"response"})";

// The length 00000048 is 72: the 56 bytes of kResponseJson and a tag of 16.
const char kSealedResponseFrame[] =
    "00000048a3322e629fc5bca2b5c9306448dab0639afc2496c1bedeb31f072081"
    "0ab24b70f5807e912110422624dab3d9e49ceb18ed6b977cf748ffd4eac45a00"
    "dd61a5e1257f9d6a2ed7e8a6";
// 69 bytes of JSON and the tag make 85, hex 55.
const char kSealedSecondRequestFrame[] =
    "00000055f8f5688598032aa9f8090fc94ae03a486e4ef99da024a88d470d6a82"
    "02c7d14e93a278a751a149c9486eb7e6009a2a4b69273f372cd6da5b8887f6ee"
    "06b10a6605b4126a13f1a6f37b3d73d238905a7d9babe76af7";
// 50 bytes of JSON and the tag make 66, hex 42. This is the second frame under the component's
// key, so it matches only if the first response was sealed before it.
const char kSealedSecondResponseFrame[] =
    "00000042effe6a27d639d5d9c33081ee89e62eb48cd0263334967c42774c9e81"
    "f3777bba89390242a4d7137ccb377f815492c07c3b9a9bf5b61516dfb1007052"
    "74e0daba6803";

std::string hex(const std::string& bytes) {
    return toHex(bytes.data(), bytes.size());
}

// EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a function
// that returns one. The test goes on after bad hex but is marked as failed.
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
    // Has to follow the append, since the length isn't known before the payload is in place.
    EXPECT_TRUE(endFrame(frame, start));
    return hex(frame);
}

// Seals `payload` with `cipher` as a frame's payload is sealed: ciphertext, then the tag.
std::string sealWith(noise::CipherState& cipher, const std::string& payload) {
    // Room for the tag is added first: encrypt works in place, is given the plain length alone and
    // puts the tag behind it.
    std::string sealed = payload + std::string(noise::kTagBytes, '\0');
    // Moves the cipher on to its next nonce, so calls with the same cipher must be in the order
    // the frames were sent.
    EXPECT_TRUE(cipher.encrypt(nullptr, 0, reinterpret_cast<uint8_t*>(&sealed[0]), payload.size()));
    return sealed;
}

// Opens a whole sealed frame with `channel`; the message's bytes, or "<refused>".
std::string openFrame(SecureChannel& channel, const std::string& frame) {
    // A copy without the header; the caller's sealed frame stays as it was.
    std::string payload = frame.substr(kFrameHeaderBytes);
    // The marker equals none of the expected JSON texts, so a refusal shows up as a readable
    // mismatch.
    return channel.open(payload) ? payload : std::string("<refused>");
}

// Derives the public half from the private one, which lets the tests check the public keys above
// as results and not take them as inputs.
noise::KeyPair pairOf(const char* privateHex) {
    return noise::KeyPair::fromPrivateKey(key(privateHex));
}

// h after mixing `data` into `h`, as the framework's MixHash does.
std::string mixedHash(const std::string& hHex, const std::string& data) {
    std::string h(noise::kHashBytes, '\0');
    EXPECT_TRUE(fromHex(hHex, &h[0], h.size()));
    // The plain concatenation of the old hash and the new data goes through SHA-256 once.
    return toHex(sha256(h + data));
}

// Plays one whole exchange in the order it would travel. The handshakes and later the channels
// keep state from step to step, so moving or repeating a write, read, seal or open changes the
// values that follow.
TEST(WorkedExample, EveryValueIsWhatBothSidesCompute) {
    // The example's client offers version 3 alone: what a component of version 4 answers it
    // is what version 3 was. Version 4 has an example of its own (below).
    const std::vector<uint32_t> versions = {3};
    // Both handshakes below get this same prologue. It is mixed into the hash that the tags cover,
    // so a side that saw another list of versions couldn't open message 1.
    const std::string prologue = handshakePrologue(versions);
    EXPECT_EQ(hex(prologue), kPrologue);
    // h before the first message: the name itself (32 bytes), the prologue, the component's key.
    EXPECT_EQ(toHex(noise::kProtocolName, noise::kHashBytes), kInitialHash);
    // The hash is checked stage by stage, from the name over the prologue to the component's key,
    // so a mismatch shows where it began.
    EXPECT_EQ(mixedHash(kInitialHash, prologue), kPrologueHash);

    const noise::KeyPair clientStatic = pairOf(kClientStaticPrivate);
    const noise::KeyPair componentStatic = pairOf(kComponentStaticPrivate);
    const noise::KeyPair clientEphemeral = pairOf(kClientEphemeralPrivate);
    const noise::KeyPair componentEphemeral = pairOf(kComponentEphemeralPrivate);
    EXPECT_EQ(toHex(clientStatic.publicKey), kClientStaticPublic);
    EXPECT_EQ(toHex(componentStatic.publicKey), kComponentStaticPublic);
    EXPECT_EQ(toHex(clientEphemeral.publicKey), kClientEphemeralPublic);
    EXPECT_EQ(toHex(componentEphemeral.publicKey), kComponentEphemeralPublic);
    // The component's static public key is mixed in before any message, because in this pattern
    // the client has to know it beforehand.
    EXPECT_EQ(mixedHash(kPrologueHash, std::string(componentStatic.publicKey.begin(),
                                                   componentStatic.publicKey.end())),
              kPreMessageHash);
    EXPECT_EQ(keyToBase64(componentStatic.publicKey), kComponentKeyBase64);
    EXPECT_EQ(fingerprint(componentStatic.publicKey), kComponentFingerprint);
    EXPECT_EQ(keyToBase64(clientStatic.publicKey), kClientKeyBase64);
    EXPECT_EQ(fingerprint(clientStatic.publicKey), kClientFingerprint);

    // The fixed ephemeral pair is handed in here; with a random one, both messages and the hashes
    // after them would differ from run to run.
    noise::Handshake client(noise::Handshake::Role::kInitiator, prologue, clientStatic,
                            componentStatic.publicKey, clientEphemeral);
    // The component gets a default key for its peer: it learns the client's static key from
    // message 1, as the check of remoteStatic() below shows.
    noise::Handshake component(noise::Handshake::Role::kResponder, prologue, componentStatic,
                               noise::Key{}, componentEphemeral);

    // The first flight: the request's frame exactly as it would travel alone.
    std::string firstFlight;
    ASSERT_TRUE(appendRequestFrame(firstFlight, 1, "getName", Json::object()));
    EXPECT_EQ(hex(firstFlight), kFirstFlight);
    // Ties the hex constant to the readable JSON, so the two forms of the example can't disagree.
    EXPECT_EQ(hex(firstFlight), frameHex(kRequestJson));

    // The client's hello, as the client library and the generic encoder write it.
    Hello hello{versions, std::string()};
    // The first flight becomes the payload of message 1, so the request travels inside the hello.
    // The noise field holds raw bytes; they turn into hex when the JSON is written.
    ASSERT_TRUE(client.writeMessage(firstFlight, hello.noise));
    EXPECT_EQ(hex(hello.noise), kMessage1);
    EXPECT_EQ(toHex(client.handshakeHash()), kMessage1Hash);
    std::string helloFrame;
    ASSERT_TRUE(appendHelloFrame(helloFrame, hello));
    EXPECT_EQ(hex(helloFrame), frameHex(kHelloJson));
    // The direct writer and the generic encoder must agree to the byte, or the length and text in
    // the document would fit one of them alone.
    EXPECT_EQ(encodeFrame(makeHello(hello)), helloFrame);

    // The component's welcome.
    std::string payload;
    // Returns the request's frame with its header, because the client put the whole frame into the
    // message and not just the JSON.
    ASSERT_TRUE(component.readMessage(hello.noise, payload));
    EXPECT_EQ(hex(payload), kFirstFlight);
    EXPECT_EQ(component.remoteStatic(), clientStatic.publicKey);
    Welcome welcome{3, true, std::string()};
    // The version is sealed into message 2 besides standing in the welcome's clear text, which
    // lets the client confirm it below.
    ASSERT_TRUE(component.writeMessage(versionPayload(3), welcome.noise));
    EXPECT_EQ(hex(welcome.noise), kMessage2);
    std::string welcomeFrame;
    ASSERT_TRUE(appendWelcomeFrame(welcomeFrame, welcome));
    EXPECT_EQ(hex(welcomeFrame), frameHex(kWelcomeJson));
    EXPECT_EQ(encodeFrame(makeWelcome(welcome)), welcomeFrame);

    ASSERT_TRUE(client.readMessage(welcome.noise, payload));
    uint32_t proven = 0;
    ASSERT_TRUE(readVersionPayload(payload, proven));
    EXPECT_EQ(proven, 3u);
    // Both sides must have finished before their transport keys are taken below.
    ASSERT_TRUE(client.complete() && component.complete());
    EXPECT_EQ(toHex(client.handshakeHash()), kHandshakeHash);
    EXPECT_EQ(toHex(component.handshakeHash()), kHandshakeHash);

    // The answer to the first flight, then a second request and its answer, each sealed with
    // the next nonce of its direction.
    SecureChannel clientChannel(client.transportKeys());
    SecureChannel componentChannel(component.transportKeys());
    std::string response;
    ASSERT_TRUE(appendResultFrame(response, 1, "zlsample"));
    // The plain frame has to be compared before sealing, as seal overwrites the payload and the
    // length in the same string.
    EXPECT_EQ(hex(response), frameHex(kResponseJson));
    ASSERT_TRUE(componentChannel.seal(response, 0));
    EXPECT_EQ(hex(response), kSealedResponseFrame);
    // Opening is more than a check: it moves the client's receiving state on, and without it the
    // second response wouldn't open further down.
    EXPECT_EQ(openFrame(clientChannel, response), kResponseJson);

    std::string request;
    ASSERT_TRUE(appendRequestFrame(request, 2, "setLogLevel", Json{{"level", "DEBUG"}}));
    EXPECT_EQ(hex(request), frameHex(kSecondRequestJson));
    // This is the second request but the first frame sealed in the client's direction, since the
    // first request travelled inside message 1.
    ASSERT_TRUE(clientChannel.seal(request, 0));
    EXPECT_EQ(hex(request), kSealedSecondRequestFrame);
    EXPECT_EQ(openFrame(componentChannel, request), kSecondRequestJson);

    std::string second;
    ASSERT_TRUE(appendResultFrame(second, 2, nullptr));
    EXPECT_EQ(hex(second), frameHex(kSecondResponseJson));
    ASSERT_TRUE(componentChannel.seal(second, 0));
    EXPECT_EQ(hex(second), kSealedSecondResponseFrame);
    EXPECT_EQ(openFrame(clientChannel, second), kSecondResponseJson);

    // The transport keys shown are the ones that sealed those frames.
    noise::CipherState initiatorSends(key(kInitiatorKey)), responderSends(key(kResponderKey));
    // Must come before the second response is sealed, as both use responderSends. The request
    // between them has its own cipher and doesn't disturb the count.
    EXPECT_EQ(frameHex(sealWith(responderSends, kResponseJson)), kSealedResponseFrame);
    EXPECT_EQ(frameHex(sealWith(initiatorSends, kSecondRequestJson)), kSealedSecondRequestFrame);
    EXPECT_EQ(frameHex(sealWith(responderSends, kSecondResponseJson)), kSealedSecondResponseFrame);
}

// The example under load, version 4: the same keys, a client offering [3,4], a component that
// sends the challenge below instead of its welcome, and the client's hello again with its proof.
const char kV4Prologue[] = "7a6c2d6d616e6167656d656e740000000300000004";
const char kChallenge[] = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";
const char kV4ChallengeJson[] =
    R"({"challenge":"c0c1c2c3c4c5c6c7c8c9cacbcccdcecf","type":"challenge"})";
const char kStaticShared[] = "26c2c17fdb82161cb21ad16e721315355b64d1763119b10bfc962530dc7cc163";
const char kProofKey[] = "39b80c3c99cc8e69ca37e6a8cc956e9d870db7e9dcc357236676311ce34b550c";
const char kProofHint[] = "948dd1cc72dd18a890aff21ef66b62a8";
// The keys and the first flight are those of the first example, so the ciphertext is the same as
// in kMessage1 and just the two 16-byte tags differ: they cover the handshake hash, which the
// other prologue has changed.
const char kV4Message1[] =
    "5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b"
    "46a29af5ec4483a759c3537de9d8be0e9de3f950dcde27a868221e1ede553a69"
    "74cb9ce1835c32d8379369f19b03e56eba9541922d28e89431669203481b5fcd"
    "8092886d2d2993ce6398e079d9f12cefd4be0880e4be408075aff0088596267c"
    "a4f2b52c1dd775f67ae32df1f0aa06a03aae10c46194";
const char kProofMac[] = "fb7f6baecc4234b0e4ec0f332295607d";
const char kV4HelloJson[] =
    R"({"noise":"5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b46a29af5ec4483)"
    R"(a759c3537de9d8be0e9de3f950dcde27a868221e1ede553a6974cb9ce1835c32d8379369f19b03e56eba9541)"
    R"(922d28e89431669203481b5fcd8092886d2d2993ce6398e079d9f12cefd4be0880e4be408075aff008859626)"
    R"(7ca4f2b52c1dd775f67ae32df1f0aa06a03aae10c46194","proof":{"challenge":"c0c1c2c3c4c5c6c7c8)"
    R"(c9cacbcccdcecf","hint":"948dd1cc72dd18a890aff21ef66b62a8","mac":"fb7f6baecc4234b0e4ec0f3)"
    R"(32295607d"},"protocol":"zl-management","type":"hello","versions":[3,4]})";
// Differs from kMessage2 in the last ciphertext byte, b5 against b2, because the sealed version is
// 4 and not 3 (both pairs differ in the same three bits), and in the tag behind it.
const char kV4Message2[] =
    "244fe3b963e899dd295baffce248d3530f3a9a7479ba063002680ebfe7adad49"
    "2713d5b5a233a6dd1042833a37a0be30a1d59ebd";
const char kV4WelcomeJson[] =
    R"({"auth":"noise-ik","noise":"244fe3b963e899dd295baffce248d3530f3a9a7479ba063002680ebfe7ad)"
    R"(ad492713d5b5a233a6dd1042833a37a0be30a1d59ebd","type":"welcome","version":4})";

// Message 1 is written once and used twice: the proof's MAC is computed over it, and the component
// then opens those same bytes.
TEST(WorkedExample, UnderLoadTheProofIsWhatBothSidesCompute) {
    const std::vector<uint32_t> versions = {3, 4};
    const std::string prologue = handshakePrologue(versions);
    EXPECT_EQ(hex(prologue), kV4Prologue);
    const noise::KeyPair clientStatic = pairOf(kClientStaticPrivate);
    const noise::KeyPair componentStatic = pairOf(kComponentStaticPrivate);
    noise::Handshake client(noise::Handshake::Role::kInitiator, prologue, clientStatic,
                            componentStatic.publicKey, pairOf(kClientEphemeralPrivate));
    noise::Handshake component(noise::Handshake::Role::kResponder, prologue, componentStatic,
                               noise::Key{}, pairOf(kComponentEphemeralPrivate));
    std::string firstFlight;
    ASSERT_TRUE(appendRequestFrame(firstFlight, 1, "getName", Json::object()));
    Hello hello{versions, std::string()};
    // Don't write this message again for the hello with the proof: the MAC covers exactly these
    // bytes, and a second write would no longer be message 1.
    ASSERT_TRUE(client.writeMessage(firstFlight, hello.noise));
    EXPECT_EQ(hex(hello.noise), kV4Message1);

    // The challenge, as the component sends it.
    ChallengeMessage challenge;
    ASSERT_TRUE(fromHex(kChallenge, challenge.challenge));
    // The JSON text alone, without a length in front, unlike the frames compared elsewhere.
    EXPECT_EQ(makeChallenge(challenge).dump(), kV4ChallengeJson);

    // Both sides' ss: the component's from its static private key and the client's public key,
    // the client's the other way round.
    noise::Key componentSide, clientSide;
    ASSERT_TRUE(noise::x25519(componentStatic.privateKey, clientStatic.publicKey, componentSide));
    ASSERT_TRUE(noise::x25519(clientStatic.privateKey, componentStatic.publicKey, clientSide));
    // An X25519 agreement gives the same result from either side's private key, so neither side
    // has to send it.
    EXPECT_EQ(componentSide, clientSide);
    EXPECT_EQ(toHex(componentSide), kStaticShared);
    // From here on each value builds on the one before: the shared secret gives the key, the key
    // and the challenge give the hint, and the MAC takes in message 1 as well. Checking them one
    // by one shows which step is off if makeProof below disagrees.
    const noise::Hash k = proofKey(componentSide);
    EXPECT_EQ(toHex(k), kProofKey);
    EXPECT_EQ(toHex(proofHint(k, challenge.challenge)), kProofHint);
    EXPECT_EQ(toHex(proofMac(k, challenge.challenge, hello.noise)), kProofMac);

    // The hello with its proof, as the client library writes it.
    hello.hasProof = true;
    // Starts from the key pair and the component's public key, so it has to reach the shared
    // secret by itself; the values must match those put together step by step above.
    ASSERT_TRUE(makeProof(clientStatic, componentStatic.publicKey, challenge.challenge, hello.noise,
                          hello.proof));
    EXPECT_EQ(toHex(hello.proof.hint), kProofHint);
    EXPECT_EQ(toHex(hello.proof.mac), kProofMac);
    std::string helloFrame;
    ASSERT_TRUE(appendHelloFrame(helloFrame, hello));
    EXPECT_EQ(hex(helloFrame), frameHex(kV4HelloJson));
    EXPECT_EQ(encodeFrame(makeHello(hello)), helloFrame);
    Hello parsed;
    std::string error;
    // Reads the written hello back, which shows that the challenge, the hint and the MAC survive
    // the way through hex.
    ASSERT_TRUE(parseHello(makeHello(hello), parsed, error)) << error;
    EXPECT_TRUE(parsed.hasProof && parsed.proof.mac == hello.proof.mac &&
                parsed.proof.hint == hello.proof.hint &&
                parsed.proof.challenge == challenge.challenge);

    // The component opens message 1 with the ss it holds and welcomes with version 4.
    std::string payload;
    // Message 1 is read in two steps here, where the first example used readMessage. First the
    // client's static key is recovered, then the rest is opened with the agreement computed above,
    // so the order of these two calls matters.
    ASSERT_TRUE(component.readStatic(hello.noise));
    ASSERT_TRUE(component.finishMessage1(&componentSide, payload));
    EXPECT_EQ(hex(payload), kFirstFlight);
    Welcome welcome{4, true, std::string()};
    ASSERT_TRUE(component.writeMessage(versionPayload(4), welcome.noise));
    EXPECT_EQ(hex(welcome.noise), kV4Message2);
    EXPECT_EQ(makeWelcome(welcome).dump(), kV4WelcomeJson);
    ASSERT_TRUE(client.readMessage(welcome.noise, payload));
    uint32_t proven = 0;
    ASSERT_TRUE(readVersionPayload(payload, proven));
    // The version from the sealed payload, not the one in the welcome's clear text.
    EXPECT_EQ(proven, 4u);
}

// The document's text with every blank and line end removed: long hex values are shown in
// lines there.
std::string documentWithoutBlanks() {
    // ZL_SOURCE_DIR has to be a string set by the build, naming the directory that holds docs.
    std::ifstream in(std::string(ZL_SOURCE_DIR) + "/docs/management-protocol.md");
    // A file that can't be read marks the test as failed but still returns a text, an empty one,
    // on which the caller stops.
    EXPECT_TRUE(in) << "cannot read docs/management-protocol.md under " << ZL_SOURCE_DIR;
    std::ostringstream text;
    text << in.rdbuf();
    std::string compact;
    for (char c : text.str()) {
        // The cast is needed because isspace is undefined for negative values, which a plain char
        // can have for bytes past ASCII.
        if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
    }
    return compact;
}

TEST(WorkedExample, TheDocumentShowsEveryValue) {
    const std::string document = documentWithoutBlanks();
    ASSERT_FALSE(document.empty());
    // The first text of a pair is used in the failure message alone. A new constant has to be
    // added here by hand, or the document may lack it unnoticed. It must contain no blanks, since
    // the text searched has none.
    const std::pair<const char*, const char*> values[] = {
        {"client's static private key", kClientStaticPrivate},
        {"client's ephemeral private key", kClientEphemeralPrivate},
        {"component's static private key", kComponentStaticPrivate},
        {"component's ephemeral private key", kComponentEphemeralPrivate},
        {"client's static public key", kClientStaticPublic},
        {"client's ephemeral public key", kClientEphemeralPublic},
        {"component's static public key", kComponentStaticPublic},
        {"component's ephemeral public key", kComponentEphemeralPublic},
        {"component's key in base64", kComponentKeyBase64},
        {"component's fingerprint", kComponentFingerprint},
        {"client's key in base64", kClientKeyBase64},
        {"client's fingerprint", kClientFingerprint},
        {"prologue", kPrologue},
        {"initial handshake hash", kInitialHash},
        {"handshake hash after the prologue", kPrologueHash},
        {"handshake hash after the component's key", kPreMessageHash},
        {"first flight", kFirstFlight},
        {"message 1", kMessage1},
        {"handshake hash after message 1", kMessage1Hash},
        {"message 2", kMessage2},
        {"final handshake hash", kHandshakeHash},
        {"initiator's transport key", kInitiatorKey},
        {"responder's transport key", kResponderKey},
        {"hello JSON", kHelloJson},
        {"welcome JSON", kWelcomeJson},
        {"request JSON", kRequestJson},
        {"response JSON", kResponseJson},
        {"second request JSON", kSecondRequestJson},
        {"second response JSON", kSecondResponseJson},
        {"sealed response frame", kSealedResponseFrame},
        {"sealed second request frame", kSealedSecondRequestFrame},
        {"sealed second response frame", kSealedSecondResponseFrame},
        {"prologue of [3,4]", kV4Prologue},
        {"challenge", kChallenge},
        {"challenge JSON", kV4ChallengeJson},
        {"static-static agreement", kStaticShared},
        {"proof key", kProofKey},
        {"proof hint", kProofHint},
        {"message 1 of version 4", kV4Message1},
        {"proof MAC", kProofMac},
        {"hello JSON with the proof", kV4HelloJson},
        {"message 2 of version 4", kV4Message2},
        {"welcome JSON of version 4", kV4WelcomeJson},
    };
    for (const auto& value : values) {
        // EXPECT lets the loop go on, so one run names every missing value. It asks that the value
        // appears somewhere, not in which place.
        EXPECT_NE(document.find(value.second), std::string::npos)
            << "docs/management-protocol.md does not show the " << value.first << ": "
            << value.second;
    }
    // The plain frames of the handshake are shown as their length prefix, then their text.
    for (const char* json : {kHelloJson, kWelcomeJson, kV4HelloJson}) {
        // The header's bytes as hex digits, two for each byte. The first hello has 369 bytes of
        // JSON, so its prefix is 00000171.
        const std::string prefix = frameHex(json).substr(0, 2 * kFrameHeaderBytes);
        const std::size_t text = document.find(json);
        // Searches backwards from the JSON, so the nearest prefix before it is found and not an
        // equal run of digits earlier in the document.
        const std::size_t length = document.rfind(prefix, text);
        // The position of the JSON is tested first, as the distance means nothing if it wasn't
        // found. Up to 99 characters, counted without blanks and including the prefix itself,
        // leave room for a few words between the two.
        EXPECT_TRUE(text != std::string::npos && length != std::string::npos && text - length < 100)
            << "docs/management-protocol.md does not show the length " << prefix << " right before "
            << json;
    }
}

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com
