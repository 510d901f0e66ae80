// The messages of the management protocol (docs/management-protocol.md) as typed values, with a
// builder and a checking reader for each. Pure code over JSON values; framing is in codec.h.
//
// Readers check the "type" field and the type of every field they use, ignore fields they do
// not know (so later versions can add some), and on failure return false with a short text in
// `error` that says which field was wrong.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zlwire/codec.h"
#include "zlwire/crypto.h"
#include "zlwire/noise.h"
#include "zlwire/proof.h"

namespace com {
namespace zelto {
namespace management {

// The protocol's name in hello, so that a stray client of another protocol is told apart.
constexpr char kProtocolName[] = "zl-management";
// The versions this build speaks, lowest to highest. Version 4 is version 3 and the challenge
// a component under load sends instead of its welcome (proof.h).
constexpr uint32_t kProtocolVersion = 4;
constexpr uint32_t kLowestProtocolVersion = 3;
// From this version on a client certificate may lead message 1's payload, and a component's
// key refusals may carry its certificate ("componentCertificate") or say that it reads client
// certificates ("certificates").
constexpr uint32_t kCertificateVersion = 4;

// The management port a component listens on and a client connects to unless told otherwise.
constexpr uint16_t kDefaultPort = 15903;

// The component closes a connection idle this long, and one that has not finished the
// handshake this long after it was accepted. The handshake is one message each way: the client
// sends its hello at once, so even on the slowest links served (300 ms a round trip) it is
// complete within half a second of the accept; 2 s leaves room for a loaded machine while a
// peer that never completes it holds a slot for no longer.
constexpr int kIdleSeconds = 60;
constexpr int kHandshakeSeconds = 2;

// The most request bytes message 1 may carry (the first flight: read-only requests answered
// right behind the welcome), and so the longest handshake message accepted in hello's or
// welcome's "noise": message 1 is 96 bytes and its payload's 16-byte tag around the payload,
// message 2 takes 52. In hex it still fits a frame read before the welcome.
constexpr std::size_t kMaxFirstFlightBytes = 7936;
constexpr std::size_t kMaxNoiseBytes = kMaxFirstFlightBytes + 112;

// How the component's refusals of a hello without a key and of a wrong key begin.
constexpr char kKeyRequiredText[] = "authentication required";
constexpr char kKeyRefusedText[] = "authentication failed";

// Values of welcome's "auth".
constexpr char kAuthNone[] = "none";
constexpr char kAuthNoise[] = "noise-ik";

enum class MessageType {
    kUnknown,
    kHello,
    kWelcome,
    kError,
    kRequest,
    kResponse,
    kChallenge,
    kKeyOffer
};

// The kind of a message by its "type" field; kUnknown when it is absent, not a string or unknown.
MessageType messageType(const Json& message);

struct Hello {
    Hello() = default;
    Hello(std::vector<uint32_t> offered, std::string message1)
        : versions(std::move(offered)), noise(std::move(message1)) {}

    std::vector<uint32_t> versions;  // every version the client speaks
    // With a key: the secure channel's first handshake message (handshake.h), raw bytes; it
    // travels as hex in "noise". Empty without a key.
    std::string noise;
    // The answer to a component's challenge ("proof"), version 4 on.
    bool hasProof = false;
    Proof proof;
};

// What a component under load sends instead of a welcome to a client that speaks version 4: the
// client sends its hello again with a proof for this challenge.
struct ChallengeMessage {
    Challenge challenge{};
};

struct Welcome {
    uint32_t version = 0;
    bool authenticated = false;  // "auth": "noise-ik" (true) or "none" (false)
    // With "noise-ik": the handshake's second message, raw bytes ("noise" in hex).
    std::string noise;
};

struct ErrorMessage {
    std::string message;
    // A component with a key names its public key in the refusals of a hello that offers no
    // handshake or one made for another key ("componentKey", base64), so that a client can show
    // an unknown component's fingerprint or tell that a pinned key has changed. Unauthenticated:
    // a client never accepts a component by it. Absent: hasComponentKey false.
    bool hasComponentKey = false;
    noise::Key componentKey{};
    // Version 4: the component's certificate, base64 of its bytes, beside componentKey in those
    // two refusals when the component has one (empty: none); unauthenticated, trusted only for
    // what its authority's signature covers.
    std::string componentCertificate;
    // Version 4: in a refusal of a client key that is not listed, the component takes client
    // certificates ("certificates": true), so a client holding one may try again with it.
    bool certificatesTaken = false;
    // Version 4: in a refusal that offers a second try (a new key with its certificate, or
    // certificates taken), the connection stays open for one more hello ("again": true), so that
    // the second try costs a round trip, not a connection.
    bool again = false;
    // Version 4: not a refusal but the component's key offered to a hello without a handshake
    // (a "key" message, read into this shape with the text of the refusal it stands for): the
    // connection stays open for one more hello, made for that key.
    bool offer = false;
};

struct Request {
    uint32_t id = 0;
    std::string op;
    // The arguments: an object, or null when the request carries none (no "args", or an empty
    // object). Readers of arguments take null for an object without the field they look for;
    // it spares the allocation of an empty object on every request.
    Json args;
};

struct Response {
    uint32_t id = 0;
    bool ok = false;
    Json result;        // when ok
    std::string error;  // when not ok: the text the client shows
};

Json makeHello(const Hello& hello);
Json makeWelcome(const Welcome& welcome);
Json makeError(const std::string& message);
Json makeChallenge(const ChallengeMessage& challenge);
// Version 4's answer to a hello without a handshake: {"componentKey", ["componentCertificate",]
// "type":"key"}; `certificate` is the base64 of the component's certificate, empty for none.
Json makeKeyOffer(const noise::Key& componentKey, const std::string& certificate);
// An error naming the component's public key (ErrorMessage::componentKey).
Json makeError(const std::string& message, const noise::Key& componentKey);
Json makeRequest(uint32_t id, const std::string& op, Json args = Json::object());
Json makeResult(uint32_t id, Json result);
Json makeFailure(uint32_t id, const std::string& error);

// The frames of makeRequest(id, op, args) and makeResult(id, result), written straight into
// `out`: the same bytes as appendFrame(out, make...(...)), without building the message's tree
// first. They carry every request and answer, where that tree cost as much as the rest of the
// round trip's own work. False (and `out` unchanged) when the payload exceeds kMaxFrameBytes.
bool appendRequestFrame(std::string& out, uint32_t id, std::string_view op, const Json& args);
bool appendResultFrame(std::string& out, uint32_t id, const Json& result);
// appendResultFrame(out, id, Json(text)), without the JSON value for the usual short text.
bool appendTextResultFrame(std::string& out, uint32_t id, const std::string& text);
// The same for the handshake's hello and welcome, which every connection sends once.
bool appendHelloFrame(std::string& out, const Hello& hello);
bool appendWelcomeFrame(std::string& out, const Welcome& welcome);

bool parseHello(const Json& message, Hello& out, std::string& error);
bool parseWelcome(const Json& message, Welcome& out, std::string& error);
bool parseError(const Json& message, ErrorMessage& out, std::string& error);
bool parseChallenge(const Json& message, ChallengeMessage& out, std::string& error);
// A "key" message, into `out` as the refusal it stands for ("authentication required: ...",
// offer true).
bool parseKeyOffer(const Json& message, ErrorMessage& out, std::string& error);
bool parseRequest(const Json& message, Request& out, std::string& error);
bool parseResponse(const Json& message, Response& out, std::string& error);
// The same, taking the arguments or the result out of `message` instead of copying them.
bool parseRequest(Json&& message, Request& out, std::string& error);
bool parseResponse(Json&& message, Response& out, std::string& error);

// The highest version in `offered` that this build speaks; 0 when there is none.
uint32_t chooseVersion(const std::vector<uint32_t>& offered);
// "version 3", "versions 3 and 4": the versions this build speaks, as refusals name them.
std::string spokenVersionsText();

// Field readers for request arguments and results: false when `object` is no object, the
// field is missing or has another type. 64-bit numbers travel as decimal strings.
bool readString(const Json& object, const char* field, std::string& out);
bool readBool(const Json& object, const char* field, bool& out);
bool readUint32(const Json& object, const char* field, uint32_t& out);
// The same check on a value itself (an operation's result).
bool uint32Value(const Json& value, uint32_t& out);
bool readDouble(const Json& object, const char* field, double& out);
bool readUint64Text(const Json& object, const char* field, uint64_t& out);
// A 64-bit number as it travels: its decimal text.
std::string uint64Text(uint64_t value);
// Reads a decimal text of 1 to 20 digits that fits 64 bits; false otherwise.
bool parseUint64Text(const std::string& text, uint64_t& out);

}  // namespace management
}  // namespace zelto
}  // namespace com
