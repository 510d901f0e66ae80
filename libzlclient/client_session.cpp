#include "client_session.h"

#include <sodium.h>

#include <stdexcept>
#include <utility>

#include "known_components.h"
#include "zlclient.h"
#include "zlidentity/certificate.h"
#include "zlwire/flat_message.h"
#include "zlwire/key_text.h"
#include "zlwire/operations.h"

namespace com {
namespace zelto {
namespace management {

using generic_component::GenericComponentManagementException;

namespace {

// How the component's refusal of a key it does not list ends.
const char kNotAcceptedText[] = " is not accepted here";

// The component's refusal of a message 1 made for another key than its own.
constexpr char kOtherKeyRefusal[] =
    "authentication failed: the handshake was not made for this component's key";

std::vector<uint32_t> offeredVersions() {
    std::vector<uint32_t> versions;
    for (uint32_t v = kLowestProtocolVersion; v <= kProtocolVersion; ++v) versions.push_back(v);
    return versions;
}

}  // namespace

ClientSession::ClientSession(std::string endpoint)
    : keyed_(false), endpoint_(std::move(endpoint)), versions_(offeredVersions()) {
    // Without a key nothing waits for the hello: requests follow it at once.
    helloMade_ = true;
    appendHelloFrame(output_, Hello{versions_, std::string()});  // within any limit
}

ClientSession::ClientSession(const SessionKeys& keys, std::string endpoint)
    : keyed_(true),
      endpoint_(std::move(endpoint)),
      pinned_(keys.component),
      knownFile_(keys.knownFile),
      knownLine_(keys.knownLine),
      versions_(offeredVersions()),
      clientPair_(keys.client),
      holdsCertificate_(keys.holdsCertificate && keys.certificate.empty()),
      certified_(keys.certified),
      secondTry_(keys.secondTry) {
    if (!keys.certificate.empty()) {
        appendFrame(certificateFrame_, Json{{"certificate", certificateToBase64(keys.certificate)},
                                            {"type", "certificate"}});
    }
    try {
        handshake_ = std::make_unique<noise::Handshake>(noise::Handshake::Role::kInitiator,
                                                        handshakePrologue(versions_), keys.client,
                                                        keys.component, noise::KeyPair::generate());
    } catch (const std::runtime_error& e) {
        // Every failure of the library is its own exception type.
        throw GenericComponentManagementException(e.what());
    }
}

ClientSession::~ClientSession() {
    sodium_memzero(clientPair_.privateKey.data(), clientPair_.privateKey.size());
}

void ClientSession::makeHello() {
    // Only a leading run may go: the component answers in the order the requests came, and a
    // request that waits for the welcome must not be overtaken by one behind it.
    std::string flight = certificateFrame_;
    while (firstFlight_ < leadingReadOnly_ && firstFlight_ < kMaxOutstanding &&
           flight.size() + backlog_.front().size() <= kMaxFirstFlightBytes) {
        flight += backlog_.front();
        backlog_.pop_front();
        ++firstFlight_;
    }
    leadingReadOnly_ = 0;
    highestSent_ += static_cast<uint32_t>(firstFlight_);
    outstanding_ += firstFlight_;
    Hello hello{versions_, std::string()};
    handshake_->writeMessage(flight, hello.noise);
    message1_ = hello.noise;
    appendHelloFrame(output_, hello);  // at most kMaxNoiseBytes in hex: within any limit
}

void ClientSession::onChallenge(const ChallengeMessage& challenge) {
    const std::string bad = "bad handshake from the component at " + endpoint_ + ": ";
    // Only a keyed hello is challenged, and only once: a second challenge would have the client
    // compute proofs for as long as the component asks.
    if (!keyed_ || message1_.empty())
        return fail(bad + "it sent a challenge to a client without a key");
    if (challengeAnswered_) return fail(bad + "it sent a second challenge");
    challengeAnswered_ = true;
    // The same message 1, and so the same first flight and handshake state: the proof binds it.
    Hello hello{versions_, message1_};
    hello.hasProof = true;
    if (!makeProof(clientPair_, pinned_, challenge.challenge, message1_, hello.proof)) {
        return fail("the component at " + endpoint_ +
                    " could not prove it holds the management key (the keys differ, or it is "
                    "not the component expected)");
    }
    appendHelloFrame(output_, hello);
}

uint32_t ClientSession::send(const char* op, const Json& args) {
    const uint32_t id = nextId_;
    // Usually the request may go at once: its frame is written straight into the output.
    const bool now = backlog_.empty() && mayRelease() && outstanding_ < kMaxOutstanding;
    std::string frame;
    const std::size_t start = output_.size();
    if (!appendRequestFrame(now ? output_ : frame, id, op, args)) {
        throw GenericComponentManagementException("the request is larger than the " +
                                                  std::to_string(kMaxFrameBytes) +
                                                  "-byte limit of a message");
    }
    if (now) {
        seal(start);
        ++highestSent_;
        ++outstanding_;
    } else {
        if (!helloMade_ && leadingReadOnly_ == backlog_.size() && isReadOnlyOperation(op)) {
            ++leadingReadOnly_;
        }
        backlog_.push_back(std::move(frame));
    }
    ++nextId_;
    pending_.emplace_back();
    return id;
}

void ClientSession::takeOutput(std::string& out) {
    if (!helloMade_) {
        helloMade_ = true;
        if (!failed()) makeHello();
    }
    if (out.empty()) {
        out.swap(output_);
    } else {
        out += output_;
    }
    output_.clear();
}

// Without a key requests follow the hello at once: the component answers them after its
// welcome. With a key those outside the first flight wait for the welcome, whose handshake
// message gives the keys that seal them: nothing but queries travels before the component
// proved its key, and those only inside message 1.
bool ClientSession::mayRelease() const {
    switch (state_) {
        case State::kAwaitWelcome:
            return !keyed_;
        case State::kReady:
            return true;
        case State::kFailed:
            return false;
    }
    return false;
}

void ClientSession::release() {
    if (!mayRelease()) return;
    // Oldest first, so that highestSent_ is the id of the last request sent. If seal() fails, the
    // emptied backlog ends the loop.
    while (!backlog_.empty() && outstanding_ < kMaxOutstanding) {
        const std::size_t start = output_.size();
        output_ += backlog_.front();
        backlog_.pop_front();
        seal(start);
        ++highestSent_;
        ++outstanding_;
    }
}

void ClientSession::seal(std::size_t start) {
    // 2^64 frames on one connection: never in practice, but a reused nonce is not an option.
    if (!channel_.seal(output_, start)) fail("the secure channel to " + endpoint_ + " is used up");
}

// Takes any piece of the stream, from part of a message to several. Payloads are handled one by
// one because a welcome changes the keys and the size limit for the frame right behind it.
void ClientSession::feed(const void* data, std::size_t size) {
    if (failed()) return;
    decoder_.feed(data, size);
    std::string& payload = payload_;  // its buffer reused from answer to answer
    while (!failed()) {
        switch (decoder_.nextPayload(payload)) {
            case FrameDecoder::Status::kNeedMore:
                return;
            case FrameDecoder::Status::kError:
                fail("bad message from the component at " + endpoint_ + ": " + decoder_.error());
                return;
            case FrameDecoder::Status::kMessage:
                onPayload(payload);
                break;
        }
    }
}

void ClientSession::closed() {
    // An earlier failure keeps its text, as it tells more than the closing that follows.
    if (!failed()) fail("the component at " + endpoint_ + " closed the connection");
}

void ClientSession::onPayload(std::string& payload) {
    if (!channel_.open(payload)) {
        return fail("bad message from the component at " + endpoint_ +
                    ": a frame failed authentication (altered, injected, replayed or reordered "
                    "on the way, or one before it was lost)");
    }
    if (state_ == State::kReady) return onAnswer(payload);
    onGreeting(payload);
}

void ClientSession::onGreeting(const std::string& payload) {
    const std::string bad = "bad handshake from the component at " + endpoint_ + ": ";
    // The usual answer, a welcome, is read straight from its bytes; others in full.
    Welcome welcome;
    const bool quick = readFlatWelcome(payload.data(), payload.size(), welcome);
    Json message;
    std::string error;
    if (!quick && !parsePayload(payload.data(), payload.size(), kMaxAnswerValues, message, error)) {
        return fail("bad message from the component at " + endpoint_ + ": " + error);
    }
    switch (quick ? MessageType::kWelcome : messageType(message)) {
        case MessageType::kError: {
            ErrorMessage refusal;
            if (!parseError(message, refusal, error)) return fail(bad + error);
            return onRefusal(refusal);
        }
        case MessageType::kWelcome:
            if (!quick && !parseWelcome(message, welcome, error)) return fail(bad + error);
            return onWelcome(welcome);
        case MessageType::kKeyOffer: {
            ErrorMessage offer;
            if (!parseKeyOffer(message, offer, error)) return fail(bad + error);
            return onRefusal(offer);
        }
        case MessageType::kChallenge: {
            ChallengeMessage challenge;
            if (!parseChallenge(message, challenge, error)) return fail(bad + error);
            return onChallenge(challenge);
        }
        default:
            return fail(bad + "expected a welcome or error message");
    }
}

void ClientSession::onRefusal(const ErrorMessage& refusal) {
    refused_ = true;
    refusal_ = refusal;
    const std::string& text = refusal.message;
    // The component's texts for a missing and a wrong key (docs/management-protocol.md) get
    // the advice an operator needs; any other refusal is shown as it came.
    const auto startsWith = [&text](const char* prefix) { return text.rfind(prefix, 0) == 0; };
    if (!keyed_ && startsWith(kKeyRequiredText)) {
        return fail("the component at " + endpoint_ +
                    " requires a management key: set ZL_MANAGEMENT_KEY_FILE to the file holding "
                    "it, or keep it as ~/.zelto/id_zelto (probectl --generate-key makes a key "
                    "pair; the component's operator lists its public key)");
    }
    // Version 4's second tries: a component met through its authority that has a new key and
    // shows a certificate for it, or one that takes the certificate held back.
    if (keyed_ && !secondTry_ && certified_ && text == kOtherKeyRefusal &&
        refusal.hasComponentKey && refusal.componentKey != pinned_ &&
        !refusal.componentCertificate.empty()) {
        offersAgain_ = true;
        return fail("the component at " + endpoint_ + " has a new key, " +
                    fingerprint(refusal.componentKey) + ", with a certificate");
    }
    if (keyed_ && !secondTry_ && holdsCertificate_ && refusal.certificatesTaken &&
        startsWith(kKeyRefusedText)) {
        offersAgain_ = true;
        return fail("the component at " + endpoint_ + " refused the management key: " + text);
    }
    if (keyed_ && certified_ && text == kOtherKeyRefusal && refusal.hasComponentKey &&
        refusal.componentKey != pinned_) {
        keyChanged_ = true;
        return fail("THE KEY OF THE COMPONENT AT " + endpoint_ + " HAS CHANGED: it offers " +
                    fingerprint(refusal.componentKey) + ", and its certificate certifies " +
                    fingerprint(pinned_) +
                    ".\nSomeone may be posing as the component, or its key was replaced without "
                    "a certificate for the new one.\nIf the change is expected, have the "
                    "authority certify the new key and install the certificate on the component.");
    }
    // A component that cannot open message 1 names the key it has. Another key than the pinned
    // one is either an impostor or a replaced key: the operator must decide, loudly told.
    if (keyed_ && text == kOtherKeyRefusal && refusal.hasComponentKey &&
        refusal.componentKey != pinned_ && !knownFile_.empty()) {
        keyChanged_ = true;
        const std::string line = std::to_string(knownLine_);
        return fail("THE KEY OF THE COMPONENT AT " + endpoint_ + " HAS CHANGED: it offers " +
                    fingerprint(refusal.componentKey) + ", and " + knownFile_ + " line " + line +
                    " records " + fingerprint(pinned_) +
                    ".\nSomeone may be posing as the component, or its key was replaced.\nIf the "
                    "change is expected, remove it with \"probectl --remove-component " +
                    endpoint_ + "\" (or delete line " + line + " of " + knownFile_ +
                    ") and connect again.");
    }
    if (keyed_ && startsWith(kKeyRefusedText)) {
        // A key it does not list: the one step that mends it is on the component's side.
        const bool unlisted = text.find(kNotAcceptedText) != std::string::npos;
        return fail("the component at " + endpoint_ + " refused the management key: " + text +
                    (unlisted ? ". Have its operator list your public key in its clients file "
                                "(probectl --fingerprint KEYFILE prints the line)"
                              : ""));
    }
    fail("the component at " + endpoint_ + " refused the connection: " + text);
}

void ClientSession::onWelcome(const Welcome& welcome) {
    const std::string bad = "bad handshake from the component at " + endpoint_ + ": ";
    if (welcome.version < kLowestProtocolVersion || welcome.version > kProtocolVersion) {
        return fail(bad + "it chose a version that was not offered");
    }
    if (!keyed_) {
        if (welcome.authenticated) {
            return fail(bad + "it answers a handshake the client did not offer");
        }
        version_ = welcome.version;
        welcomed_ = true;
        state_ = State::kReady;
        return;
    }
    if (!welcome.authenticated) {
        return fail(keylessComponentText(endpoint_));
    }
    std::string payload;
    uint32_t provenVersion = 0;
    if (!handshake_->readMessage(welcome.noise, payload)) {
        return fail("the component at " + endpoint_ +
                    " could not prove it holds the management key (the keys differ, or it is "
                    "not the component expected)");
    }
    if (!readVersionPayload(payload, provenVersion) || provenVersion != welcome.version) {
        return fail(bad + "its welcome does not match its handshake message");
    }
    channel_ = SecureChannel(handshake_->transportKeys());
    // A sealed answer carries its tag on top of a message of the full size.
    decoder_.setMaxFrameBytes(kMaxSealedFrameBytes);
    handshake_.reset();
    version_ = welcome.version;
    welcomed_ = true;
    state_ = State::kReady;
    release();  // the requests waiting for the keys
}

void ClientSession::onAnswer(const std::string& payload) {
    Response response;
    if (readFlatResponse(payload.data(), payload.size(), response))
        return accept(std::move(response));
    Json message;
    std::string error;
    if (!parsePayload(payload.data(), payload.size(), kMaxAnswerValues, message, error)) {
        return fail("bad message from the component at " + endpoint_ + ": " + error);
    }
    if (messageType(message) == MessageType::kError) {
        ErrorMessage closing;
        if (parseError(message, closing, error)) {
            return fail("the component at " + endpoint_ +
                        " closed the connection: " + closing.message);
        }
    }
    if (!parseResponse(std::move(message), response, error)) {
        return fail("bad answer from the component at " + endpoint_ + ": " + error);
    }
    accept(std::move(response));
}

void ClientSession::accept(Response response) {
    // Every answer passes here: the fault's text is made only when there is one.
    if (response.id == 0 || response.id > highestSent_) {
        return fail("bad answer from the component at " + endpoint_ +
                    ": it answers a request that was not sent");
    }
    Pending* pending = entry(response.id);
    // The id was sent, so a missing entry means it was finished and trimmed before.
    if (pending == nullptr || pending->done || pending->answered) {
        return fail("bad answer from the component at " + endpoint_ +
                    ": it answers a request a second time");
    }
    // An abandoned request holds its place under the limit until its answer arrives, as the
    // component still works on it.
    --outstanding_;
    if (pending->abandoned) {
        pending->done = true;
        trim();
    } else {
        pending->answered = true;
        pending->response = std::move(response);
    }
    // The place just freed may let a waiting request go.
    release();
}

// Entries lie in id order without gaps: with firstPending_ 5 and three entries, id 7 is at index
// 2, while 4 and 8 give null. The pointer must not be used after trim().
ClientSession::Pending* ClientSession::entry(uint32_t id) {
    if (id < firstPending_ || id - firstPending_ >= pending_.size()) return nullptr;
    return &pending_[id - firstPending_];
}

const ClientSession::Pending* ClientSession::entry(uint32_t id) const {
    if (id < firstPending_ || id - firstPending_ >= pending_.size()) return nullptr;
    return &pending_[id - firstPending_];
}

// Removes finished entries from the front only, as the index depends on it. If 6 finishes before 5
// it stays; once 5 is done both go and firstPending_ becomes 7.
void ClientSession::trim() {
    while (!pending_.empty() && pending_.front().done) {
        pending_.pop_front();
        ++firstPending_;
    }
}

// A shortcut past feed() for the one answer awaited, arriving unsealed as a single whole frame.
// False leaves the session unchanged, so the same bytes can go to feed() instead. `text` is a view
// that owns nothing and lasts only as long as the bytes it refers to.
bool ClientSession::takeTextAnswer(uint32_t id, const char* data, std::size_t size,
                                   std::string_view& text) {
    // A single entry also means an empty backlog, so nothing needs releasing afterwards. Bytes
    // left in the decoder would belong before this data, so they rule the shortcut out.
    if (state_ != State::kReady || channel_.active() || outstanding_ != 1 || id != firstPending_ ||
        pending_.size() != 1 || pending_.front().abandoned || !decoder_.empty() ||
        !isWholeFrame(data, size, decoder_.maxFrameBytes())) {
        return false;
    }
    uint32_t answers = 0;
    const char* start = nullptr;
    std::size_t textSize = 0;
    if (!readExactTextResult(data + kFrameHeaderBytes, size - kFrameHeaderBytes, answers, start,
                             textSize) ||
        answers != id) {
        return false;
    }
    // Does at once what accept() and take() do in two steps.
    pending_.pop_front();
    ++firstPending_;
    --outstanding_;
    text = std::string_view(start, textSize);
    return true;
}

// False for ids that are unknown, taken or abandoned. Answers received before a failure can still
// be taken.
bool ClientSession::answered(uint32_t id) const {
    const Pending* pending = entry(id);
    return pending != nullptr && pending->answered && !pending->done;
}

// Call only once answered() is true for the id: the entry is used unchecked.
Response ClientSession::take(uint32_t id) {
    Pending* pending = entry(id);
    // Moved out first, since trim() may destroy the entry.
    Response response = std::move(pending->response);
    pending->done = true;
    trim();
    return response;
}

void ClientSession::abandon(uint32_t id) {
    Pending* pending = entry(id);
    if (pending == nullptr || pending->done) return;
    if (pending->answered) {
        pending->done = true;
        trim();
    } else {
        // The entry stays so that the late answer is recognised and dropped. A request still in
        // the backlog is sent all the same, which keeps the ids sent without gaps.
        pending->abandoned = true;
    }
}

// Drops all that was not yet taken for sending, but leaves the entries and their answers alone.
void ClientSession::fail(std::string text) {
    failure_ = std::move(text);
    state_ = State::kFailed;
    backlog_.clear();
    output_.clear();
}

}  // namespace management
}  // namespace zelto
}  // namespace com
