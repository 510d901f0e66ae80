/*
 * Turns the management protocol's messages into JSON and back, and writes the most frequent ones
 * straight as framed bytes. Hello, welcome, request and result each have two writers, a make
 * function that builds a tree and an append function that spells the same keys out by hand in
 * sorted order, so a changed field has to change in both and in the matching parser. The parsers
 * first check "type", then fetch each field through the small typed readers near the end, and
 * report the first field that does not fit. Nothing is remembered between calls. On failure a
 * parser may already have filled part of its output, so callers use that output only after true.
 */
#include "zlwire/messages.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "plain_text.h"
#include "zlwire/key_text.h"

namespace com {
namespace zelto {
namespace management {

namespace {

// The pointer leads into `object` itself, so it is good only while that value lives and is not
// changed. A value that is no object, such as the null that stands for absent arguments, counts as
// one without the field.
const Json* field(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

bool isType(const Json& message, const char* type, std::string& error) {
    const Json* t = field(message, "type");
    // The type of the value is checked before get_ref, which throws when the value is not a
    // string. `error` is written only on a mismatch.
    if (t == nullptr || !t->is_string() || t->get_ref<const std::string&>() != type) {
        error = std::string("expected a \"") + type + "\" message";
        return false;
    }
    return true;
}

// Returns false in every case, so that a parser can report and leave in one statement. An example
// of the text: "welcome" message has no valid "version" (a version number).
bool missing(std::string& error, const char* type, const char* name, const char* what) {
    error = std::string("\"") + type + "\" message has no valid \"" + name + "\" (" + what + ")";
    return false;
}

// A whole number of 0 or more. JSON values built in code hold small numbers as signed integers,
// parsed ones as unsigned: both count.
bool wholeNumber(const Json& v, uint64_t& out) {
    // The unsigned case has to come first: is_number_integer is also true for unsigned values, and
    // one above 2^63 - 1 read as int64_t would turn negative and be refused. A signed 5 passes
    // below, -1 does not, and 3.0 is refused because it is stored as a floating-point number.
    if (v.is_number_unsigned()) {
        out = v.get<uint64_t>();
        return true;
    }
    if (v.is_number_integer() && v.get<int64_t>() >= 0) {
        out = static_cast<uint64_t>(v.get<int64_t>());
        return true;
    }
    return false;
}

// A hex field's bytes; false when it is not a text of hex digit pairs of at most `limit` bytes.
bool readHexBytes(const Json& message, const char* name, std::size_t limit, std::string& out) {
    std::string text;
    // The size is checked before the output is allocated, so the sender's text cannot make it
    // larger than `limit`. With kMaxNoiseBytes (7936 + 112 = 8048) at most 16096 digits pass. An
    // empty text passes as zero bytes; a caller that needs bytes checks for that itself.
    if (!readString(message, name, text) || text.size() % 2 != 0 || text.size() / 2 > limit)
        return false;
    // From here on `out` has lost its earlier content, even if a character then turns out not to
    // be a hex digit.
    out.assign(text.size() / 2, '\0');
    return fromHex(text, &out[0], out.size());
}

void appendNumber(std::string& out, uint64_t value) {
    // The largest 64-bit number, 18446744073709551615, has exactly 20 digits, so to_chars cannot
    // run out of room. It writes no terminating NUL, hence the append by range.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// A text that plainText accepts is copied between quotes as it stands. Any other goes through the
// serializer, which escapes it; the replace handler matters there, because dump's default is to
// throw on invalid UTF-8.
void appendText(std::string& out, const std::string& text) {
    if (plainText(text.data(), text.size())) {
        out += '"';
        out += text;
        out += '"';
    } else {
        out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

// `value` as compact JSON, as Json::dump writes it (invalid UTF-8 replaced). The common shapes
// are written directly; anything else goes through the library's serializer.
void appendJson(std::string& out, const Json& value) {
    if (value.is_string()) {
        appendText(out, value.get_ref<const std::string&>());
        return;
    }
    if (value.is_boolean()) {
        out += value.get<bool>() ? "true" : "false";
        return;
    }
    // Only unsigned numbers take this short way. A signed one, as a value built in code from an
    // int is, and a floating-point one fall through to dump at the end.
    if (value.is_number_unsigned()) {
        appendNumber(out, value.get<uint64_t>());
        return;
    }
    if (value.is_object() && value.empty()) {
        out += "{}";
        return;
    }
    out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// Tells the kinds apart so that a caller can pick the parser; it looks at no other field, so a
// known kind may still fail in its parser. The comparison is exact, including case.
MessageType messageType(const Json& message) {
    const Json* t = field(message, "type");
    if (t == nullptr || !t->is_string()) return MessageType::kUnknown;
    const std::string& type = t->get_ref<const std::string&>();
    static const std::pair<const char*, MessageType> kTypes[] = {
        {"hello", MessageType::kHello},       {"welcome", MessageType::kWelcome},
        {"error", MessageType::kError},       {"request", MessageType::kRequest},
        {"response", MessageType::kResponse}, {"challenge", MessageType::kChallenge},
        {"key", MessageType::kKeyOffer},
    };
    for (const auto& entry : kTypes) {
        if (type == entry.first) return entry.second;
    }
    return MessageType::kUnknown;
}

namespace {

// Each of the three values is 16 bytes and so travels as 32 hex digits. Both writers of a hello
// use this, which keeps their "proof" the same.
Json proofJson(const Proof& proof) {
    return Json{{"challenge", toHex(proof.challenge)},
                {"hint", toHex(proof.hint)},
                {"mac", toHex(proof.mac)}};
}

}  // namespace

Json makeHello(const Hello& hello) {
    Json message{{"type", "hello"}, {"protocol", kProtocolName}, {"versions", hello.versions}};
    // Optional fields are left out rather than written empty: parseHello takes an absent "noise"
    // for a client without a key and refuses an empty one.
    if (!hello.noise.empty()) message["noise"] = toHex(hello.noise.data(), hello.noise.size());
    if (hello.hasProof) message["proof"] = proofJson(hello.proof);
    return message;
}

Json makeKeyOffer(const noise::Key& componentKey, const std::string& certificate) {
    Json offer{{"type", "key"}, {"componentKey", keyToBase64(componentKey)}};
    // The certificate is written as given, so it must already be base64 text.
    if (!certificate.empty()) offer["componentCertificate"] = certificate;
    return offer;
}

Json makeChallenge(const ChallengeMessage& challenge) {
    return Json{{"type", "challenge"}, {"challenge", toHex(challenge.challenge)}};
}

Json makeWelcome(const Welcome& welcome) {
    Json message{{"type", "welcome"},
                 {"version", welcome.version},
                 {"auth", welcome.authenticated ? kAuthNoise : kAuthNone}};
    // Tied to `authenticated` rather than to the bytes being there, because parseWelcome demands
    // "noise" exactly when "auth" is "noise-ik".
    if (welcome.authenticated) message["noise"] = toHex(welcome.noise.data(), welcome.noise.size());
    return message;
}

Json makeError(const std::string& message) {
    return Json{{"type", "error"}, {"message", message}};
}

Json makeError(const std::string& message, const noise::Key& componentKey) {
    Json error = makeError(message);
    error["componentKey"] = keyToBase64(componentKey);
    return error;
}

Json makeRequest(uint32_t id, const std::string& op, Json args) {
    return Json{{"type", "request"}, {"id", id}, {"op", op}, {"args", std::move(args)}};
}

Json makeResult(uint32_t id, Json result) {
    // "result" is present even when it is null, as for an operation that returns nothing:
    // readResponse refuses a successful answer without the field.
    return Json{{"type", "response"}, {"id", id}, {"ok", true}, {"result", std::move(result)}};
}

Json makeFailure(uint32_t id, const std::string& error) {
    return Json{{"type", "response"}, {"id", id}, {"ok", false}, {"error", error}};
}

namespace {

// Writes a frame from pieces: their total size is known before the first is written, so the
// output grows once rather than piece by piece.
class FrameWriter {
  public:
    template <std::size_t N>
    void add(const char (&text)[N]) {
        // N counts the literal's terminating NUL, which must not get into the frame.
        add(text, N - 1);
    }
    // Notes only where the bytes are and adds up their size; nothing is copied before appendTo.
    // The data must therefore stay alive and unchanged until then.
    void add(const char* data, std::size_t size) {
        pieces_[count_++] = {data, size};
        total_ += size;
    }
    void addNumber(uint32_t value) {
        add(digits_, static_cast<std::size_t>(
                         std::to_chars(digits_, digits_ + sizeof digits_, value).ptr - digits_));
    }
    // Appends the frame to `out`; false (and `out` as it was) when it exceeds kMaxFrameBytes.
    bool appendTo(std::string& out) const {
        // Checked before `out` is touched, which is what leaves it unchanged on refusal and avoids
        // copying a text that cannot be sent.
        if (total_ > kMaxFrameBytes) return false;
        const std::size_t start = out.size();
        // Room for the header is made together with the payload; the pieces are copied behind it
        // and endFrame fills it in last.
        out.resize(start + kFrameHeaderBytes + total_);
        char* p = &out[start + kFrameHeaderBytes];
        for (std::size_t i = 0; i < count_; ++i) {
            std::memcpy(p, pieces_[i].data, pieces_[i].size);
            p += pieces_[i].size;
        }
        return endFrame(out, start);  // writes the length
    }

  private:
    // A borrowed stretch of bytes, not owned: a literal, the caller's text or this writer's own
    // digits_.
    struct Piece {
        const char* data;
        std::size_t size;
    };
    // The one frame built this way uses five of the eight places. A shape with more than eight
    // pieces needs a larger array.
    Piece pieces_[8];
    std::size_t count_ = 0;
    std::size_t total_ = 0;
    // Ten digits hold the largest 32-bit number, 4294967295. The number's piece points in here, so
    // a frame can carry one number only: a second addNumber would overwrite the digits of the
    // first.
    char digits_[10];
};

}  // namespace

namespace {

// Copies a literal of a size known here (a few moves rather than a call).
template <std::size_t N>
char* put(char* p, const char (&text)[N]) {
    std::memcpy(p, text, N - 1);
    return p + N - 1;
}

// The frame head<id>middle<text>tail for a short plain text, built in one piece on the stack:
// the shape of nearly every request (the operation's name) and answer (a text). False when the
// text is not plain or longer than Longest.
template <std::size_t Longest, std::size_t H, std::size_t M, std::size_t T>
bool appendShortShape(std::string& out, const char (&head)[H], uint32_t id, const char (&middle)[M],
                      std::string_view text, const char (&tail)[T]) {
    // The largest payload this shape can have, with 10 for the digits of the id; the - 1 drops
    // each literal's NUL. For a text result it is 6 + 10 + 21 + 160 + 20 = 217, for a request
    // without arguments 16 + 10 + 7 + 64 + 19 = 116, both below 256.
    constexpr std::size_t kMostPayload = (H - 1) + 10 + (M - 1) + Longest + (T - 1);
    static_assert(kMostPayload < 256, "the length must fit in the last byte of the header");
    // Both conditions are settled before anything is written, so after false `out` is as it was
    // and the caller can go on to a slower way. The cheap length check spares scanning a long
    // text.
    if (text.size() > Longest || !plainText(text.data(), text.size())) return false;
    char frame[kFrameHeaderBytes + kMostPayload];
    char* p = put(frame + kFrameHeaderBytes, head);
    p = std::to_chars(p, p + 10, id).ptr;
    p = put(p, middle);
    std::memcpy(p, text.data(), text.size());
    p = put(p + text.size(), tail);
    // The length is big-endian and below 256, so the first three bytes are zero and the last holds
    // all of it. A "ping" request with id 7 has 16 + 1 + 7 + 4 + 19 = 47 payload bytes, and
    // frame[3] is 47.
    frame[0] = 0;
    frame[1] = 0;
    frame[2] = 0;
    frame[3] = static_cast<char>(p - frame - kFrameHeaderBytes);
    out.append(frame, static_cast<std::size_t>(p - frame));
    return true;
}

// A short text, the answer of most queries, in one piece on the stack.
bool appendShortTextResultFrame(std::string& out, uint32_t id, const std::string& text) {
    return appendShortShape<160>(out, "{\"id\":", id, ",\"ok\":true,\"result\":\"", text,
                                 "\",\"type\":\"response\"}");
}

}  // namespace

// Keys in the order Json::dump writes them (sorted), so that the bytes are the tree's.
bool appendRequestFrame(std::string& out, uint32_t id, std::string_view op, const Json& args) {
    // Absent arguments and an empty object look the same on the wire, so both can use the fixed
    // head. Names over 64 characters or not plain take the general way below.
    if ((args.is_null() || (args.is_object() && args.empty())) &&
        appendShortShape<64>(out, "{\"args\":{},\"id\":", id, ",\"op\":\"", op,
                             "\",\"type\":\"request\"}")) {
        return true;
    }
    const std::size_t start = beginFrame(out);
    out += "{\"args\":";
    // Null must not be written as such: readRequest takes a missing "args" or an object and
    // refuses a JSON null.
    if (args.is_null()) {
        out += "{}";  // a Request's "none"
    } else {
        appendJson(out, args);
    }
    out += ",\"id\":";
    appendNumber(out, id);
    out += ",\"op\":";
    appendText(out, std::string(op));
    out += ",\"type\":\"request\"}";
    return endFrame(out, start);
}

bool appendTextResultFrame(std::string& out, uint32_t id, const std::string& text) {
    // The second call runs only when the first has appended nothing, so exactly one frame can
    // result.
    return appendShortTextResultFrame(out, id, text) || appendResultFrame(out, id, Json(text));
}

bool appendResultFrame(std::string& out, uint32_t id, const Json& result) {
    // Three ways, fastest first: a plain text of up to 160 characters is built on the stack, a
    // longer plain one is assembled by FrameWriter with a single growth of `out`, and everything
    // else, including a text that needs escaping, is serialized in place between beginFrame and
    // endFrame.
    if (result.is_string() &&
        appendShortTextResultFrame(out, id, result.get_ref<const std::string&>())) {
        return true;
    }
    if (result.is_string() && plainText(result.get_ref<const std::string&>().data(),
                                        result.get_ref<const std::string&>().size())) {
        // A longer plain text.
        const std::string& text = result.get_ref<const std::string&>();
        FrameWriter frame;
        frame.add("{\"id\":");
        frame.addNumber(id);
        frame.add(",\"ok\":true,\"result\":\"");
        frame.add(text.data(), text.size());
        frame.add("\",\"type\":\"response\"}");
        return frame.appendTo(out);
    }
    const std::size_t start = beginFrame(out);
    out += "{\"id\":";
    appendNumber(out, id);
    out += ",\"ok\":true,\"result\":";
    appendJson(out, result);
    out += ",\"type\":\"response\"}";
    return endFrame(out, start);
}

bool appendHelloFrame(std::string& out, const Hello& hello) {
    const std::size_t start = beginFrame(out);
    out += '{';
    // The optional fields sort before "protocol", so each brings its own trailing comma and the
    // object stays well formed with both, one or none of them. "proof" goes before "protocol"
    // because 'o' sorts before 't' at the fourth letter.
    if (!hello.noise.empty()) {
        out += "\"noise\":\"";
        out += toHex(hello.noise.data(), hello.noise.size());
        out += "\",";
    }
    if (hello.hasProof) {
        out += "\"proof\":";
        out += proofJson(hello.proof).dump();
        out += ',';
    }
    out += "\"protocol\":\"";
    out += kProtocolName;
    out += "\",\"type\":\"hello\",\"versions\":[";
    for (std::size_t i = 0; i < hello.versions.size(); ++i) {
        if (i > 0) out += ',';
        appendNumber(out, hello.versions[i]);
    }
    out += "]}";
    return endFrame(out, start);
}

bool appendWelcomeFrame(std::string& out, const Welcome& welcome) {
    const std::size_t start = beginFrame(out);
    // The order auth, noise, type, version is the sorted one; "noise" comes second and so carries
    // its comma in front.
    out += "{\"auth\":\"";
    out += welcome.authenticated ? kAuthNoise : kAuthNone;
    out += '"';
    if (welcome.authenticated) {
        out += ",\"noise\":\"";
        out += toHex(welcome.noise.data(), welcome.noise.size());
        out += '"';
    }
    out += ",\"type\":\"welcome\",\"version\":";
    appendNumber(out, welcome.version);
    out += '}';
    return endFrame(out, start);
}

bool parseHello(const Json& message, Hello& out, std::string& error) {
    if (!isType(message, "hello", error)) return false;
    std::string protocol;
    if (!readString(message, "protocol", protocol) || protocol != kProtocolName) {
        return missing(error, "hello", "protocol", kProtocolName);
    }
    const Json* versions = field(message, "versions");
    if (versions == nullptr || !versions->is_array() || versions->empty()) {
        return missing(error, "hello", "versions", "non-empty array of version numbers");
    }
    out.versions.clear();
    for (const Json& v : *versions) {
        uint64_t version = 0;
        // One entry that is not a 32-bit whole number refuses the whole hello. A version this
        // build does not speak, such as 9, is kept: choosing is left to chooseVersion.
        if (!wholeNumber(v, version) || version > std::numeric_limits<uint32_t>::max()) {
            return missing(error, "hello", "versions", "non-empty array of version numbers");
        }
        out.versions.push_back(static_cast<uint32_t>(version));
    }
    out.noise.clear();
    // A "noise" that is present must hold at least one byte, so that an empty Hello::noise after
    // success can only mean that the client offered no key.
    if (field(message, "noise") != nullptr &&
        (!readHexBytes(message, "noise", kMaxNoiseBytes, out.noise) || out.noise.empty())) {
        return missing(error, "hello", "noise", "hex digits of a handshake message");
    }
    // Without a "proof" field only this flag is reset, and `proof` keeps whatever it held; read it
    // only when hasProof is true.
    out.hasProof = false;
    if (const Json* proof = field(message, "proof")) {
        std::string challenge, hint, mac;
        if (!readString(*proof, "challenge", challenge) || !readString(*proof, "hint", hint) ||
            !readString(*proof, "mac", mac) || !fromHex(challenge, out.proof.challenge) ||
            !fromHex(hint, out.proof.hint) || !fromHex(mac, out.proof.mac)) {
            return missing(error, "hello", "proof",
                           "an object of \"challenge\", \"hint\" and \"mac\" in hex");
        }
        out.hasProof = true;
    }
    return true;
}

bool parseKeyOffer(const Json& message, ErrorMessage& out, std::string& error) {
    if (!isType(message, "key", error)) return false;
    std::string text;
    // Here the key is required, while parseError takes it as optional: an offer without a key
    // would give the client nothing to make its next hello for.
    if (!readString(message, "componentKey", text) || !keyFromBase64(text, out.componentKey))
        return missing(error, "key", "componentKey", "a key in base64");
    out.hasComponentKey = true;
    out.componentCertificate.clear();
    if (message.contains("componentCertificate") &&
        !readString(message, "componentCertificate", out.componentCertificate)) {
        return missing(error, "key", "componentCertificate", "a text");
    }
    // The message on the wire has no text of its own. This one begins with kKeyRequiredText, so
    // code that knows the refusal by its beginning treats the offer alike.
    out.message =
        std::string(kKeyRequiredText) + ": this component accepts only clients whose keys it lists";
    out.certificatesTaken = false;
    out.again = false;
    out.offer = true;
    return true;
}

bool parseChallenge(const Json& message, ChallengeMessage& out, std::string& error) {
    if (!isType(message, "challenge", error)) return false;
    std::string text;
    if (!readString(message, "challenge", text) || !fromHex(text, out.challenge))
        return missing(error, "challenge", "challenge", "16 bytes in hex");
    return true;
}

bool parseWelcome(const Json& message, Welcome& out, std::string& error) {
    if (!isType(message, "welcome", error)) return false;
    // Only the form is checked. Whether the version is one the client offered is for the caller to
    // compare.
    if (!readUint32(message, "version", out.version)) {
        return missing(error, "welcome", "version", "a version number");
    }
    std::string auth;
    if (!readString(message, "auth", auth) || (auth != kAuthNone && auth != kAuthNoise)) {
        return missing(error, "welcome", "auth", "\"none\" or \"noise-ik\"");
    }
    out.authenticated = auth == kAuthNoise;
    out.noise.clear();
    // With "none" a "noise" field is ignored like any unknown one, and `noise` stays empty.
    if (out.authenticated && !readHexBytes(message, "noise", kMaxNoiseBytes, out.noise)) {
        return missing(error, "welcome", "noise", "hex digits of a handshake message");
    }
    return true;
}

bool parseError(const Json& message, ErrorMessage& out, std::string& error) {
    if (!isType(message, "error", error)) return false;
    if (!readString(message, "message", out.message)) {
        return missing(error, "error", "message", "a text");
    }
    out.hasComponentKey = false;
    // Each optional field may be absent, but one that is present with the wrong type fails the
    // whole message rather than being passed over. The output is reset before each check, so
    // values from an earlier message do not linger.
    if (message.contains("componentKey")) {
        std::string text;
        if (!readString(message, "componentKey", text) || !keyFromBase64(text, out.componentKey))
            return missing(error, "error", "componentKey", "a key in base64");
        out.hasComponentKey = true;
    }
    out.componentCertificate.clear();
    // Only checked to be a text; its base64 is not decoded here.
    if (message.contains("componentCertificate") &&
        !readString(message, "componentCertificate", out.componentCertificate)) {
        return missing(error, "error", "componentCertificate", "a text");
    }
    out.certificatesTaken = false;
    if (message.contains("certificates") &&
        !readBool(message, "certificates", out.certificatesTaken)) {
        return missing(error, "error", "certificates", "true or false");
    }
    out.again = false;
    if (message.contains("again") && !readBool(message, "again", out.again)) {
        return missing(error, "error", "again", "true or false");
    }
    return true;
}

namespace {

// The readers of requests and responses. With `take`, the arguments or the result are moved out
// of `message`, which the caller then owns and no longer needs.
bool readRequest(const Json& message, Request& out, std::string& error, bool take) {
    if (!isType(message, "request", error)) return false;
    if (!readUint32(message, "id", out.id)) return missing(error, "request", "id", "a number");
    if (!readString(message, "op", out.op)) return missing(error, "request", "op", "a text");
    const Json* args = field(message, "args");
    // Absent and empty arguments both become null, so handlers see one form of "none". An array, a
    // text or a JSON null is refused.
    if (args == nullptr || (args->is_object() && args->empty())) {
        out.args = nullptr;
    } else if (args->is_object()) {
        if (take) {
            // The cast is sound because `take` is set only by the overload for Json&&, whose
            // message is not const. Nothing can fail after this point, so a refused message is
            // still whole; after success its "args" has been moved from.
            out.args = std::move(const_cast<Json&>(*args));
        } else {
            out.args = *args;
        }
    } else {
        return missing(error, "request", "args", "an object");
    }
    return true;
}

bool readResponse(const Json& message, Response& out, std::string& error, bool take) {
    if (!isType(message, "response", error)) return false;
    if (!readUint32(message, "id", out.id)) return missing(error, "response", "id", "a number");
    if (!readBool(message, "ok", out.ok)) return missing(error, "response", "ok", "true or false");
    if (out.ok) {
        const Json* result = field(message, "result");
        // A missing "result" is an error, a null one is a valid answer: field returns a null
        // pointer only for the first.
        if (result == nullptr) return missing(error, "response", "result", "any value");
        if (take) {
            out.result = std::move(const_cast<Json&>(*result));
        } else {
            out.result = *result;
        }
        // The side that does not apply is cleared, so a Response used again never shows an old
        // error beside a new result, or the reverse.
        out.error.clear();
    } else {
        if (!readString(message, "error", out.error)) {
            return missing(error, "response", "error", "a text");
        }
        out.result = nullptr;
    }
    return true;
}

}  // namespace

bool parseRequest(const Json& message, Request& out, std::string& error) {
    return readRequest(message, out, error, false);
}

bool parseRequest(Json&& message, Request& out, std::string& error) {
    // Inside the function `message` is a named value and binds to the const reference; `true` is
    // what carries on the permission to move out of it.
    return readRequest(message, out, error, true);
}

bool parseResponse(const Json& message, Response& out, std::string& error) {
    return readResponse(message, out, error, false);
}

bool parseResponse(Json&& message, Response& out, std::string& error) {
    return readResponse(message, out, error, true);
}

std::string spokenVersionsText() {
    if (kLowestProtocolVersion == kProtocolVersion)
        return "version " + std::to_string(kProtocolVersion);
    std::string text = "versions ";
    for (uint32_t v = kLowestProtocolVersion; v <= kProtocolVersion; ++v) {
        // Puts " and " before the last version and a comma before those in between: 3 to 4 gives
        // "versions 3 and 4", 3 to 5 would give "versions 3, 4 and 5".
        if (v > kLowestProtocolVersion) text += v == kProtocolVersion ? " and " : ", ";
        text += std::to_string(v);
    }
    return text;
}

uint32_t chooseVersion(const std::vector<uint32_t>& offered) {
    // 0 can stand for "none" because it lies below the lowest version spoken. Order and duplicates
    // do not matter: {9, 3, 4, 3} gives 4, {2, 9} gives 0.
    uint32_t best = 0;
    for (uint32_t v : offered) {
        if (v >= kLowestProtocolVersion && v <= kProtocolVersion && v > best) best = v;
    }
    return best;
}

bool readString(const Json& object, const char* name, std::string& out) {
    const Json* f = field(object, name);
    if (f == nullptr || !f->is_string()) return false;
    // Assigned only once the type is known to fit, so `out` keeps its value on failure; the other
    // field readers below do the same.
    out = f->get_ref<const std::string&>();
    return true;
}

bool readBool(const Json& object, const char* name, bool& out) {
    const Json* f = field(object, name);
    if (f == nullptr || !f->is_boolean()) return false;
    out = f->get<bool>();
    return true;
}

bool readUint32(const Json& object, const char* name, uint32_t& out) {
    const Json* f = field(object, name);
    return f != nullptr && uint32Value(*f, out);
}

bool uint32Value(const Json& v, uint32_t& out) {
    uint64_t value = 0;
    if (!wholeNumber(v, value)) return false;
    // Refused rather than cut down: 4294967296 would otherwise become 0 and, as an id, match the
    // wrong request.
    if (value > std::numeric_limits<uint32_t>::max()) return false;
    out = static_cast<uint32_t>(value);
    return true;
}

bool readDouble(const Json& object, const char* name, double& out) {
    const Json* f = field(object, name);
    if (f == nullptr || !f->is_number()) return false;
    // Whole numbers are taken too; those beyond 2^53 may be rounded, as a double holds no more
    // digits.
    out = f->get<double>();
    return true;
}

bool readUint64Text(const Json& object, const char* name, uint64_t& out) {
    // A JSON number in this field is refused, even a small one. As text the value stays exact in
    // readers that keep numbers as doubles.
    std::string text;
    return readString(object, name, text) && parseUint64Text(text, out);
}

std::string uint64Text(uint64_t value) {
    return std::to_string(value);
}

bool parseUint64Text(const std::string& text, uint64_t& out) {
    // 20 is the length of the largest 64-bit number. Leading zeros count towards it, so "007"
    // reads as 7.
    if (text.empty() || text.size() > 20) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying, since afterwards the value would have wrapped. At
        // the last digit of 18446744073709551615 the limit is 1844674407370955161, equal to
        // `value`, and it passes; with a final 6 the limit falls to ...160 and the text is
        // refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

}  // namespace management
}  // namespace zelto
}  // namespace com
