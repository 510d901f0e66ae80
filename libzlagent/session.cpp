#include "libzlagent/session.h"

#include <sodium.h>

#include <atomic>
#include <cstring>

#include "zlwire/flat_message.h"

namespace com {
namespace zelto {
namespace agent {

using namespace management;

namespace {

uint64_t nextGeneration() {
    static std::atomic<uint64_t> last{0};
    return ++last;
}

}  // namespace

std::size_t SessionKeys::KeyHash::operator()(const IdentityKey& key) const {
    // The listed keys are the operator's; lookups of any other key find nothing.
    std::size_t value;
    std::memcpy(&value, key.data(), sizeof value);
    return value;
}

SessionKeys::SessionKeys(const noise::KeyPair& component, AcceptedClients acceptedClients,
                         ReadOnlyRequestTest readOnly)
    : componentKey(component),
      clients(std::move(acceptedClients)),
      readOnlyRequest(std::move(readOnly)),
      generation(nextGeneration()) {
    secrets.reserve(clients.clients.size());
    for (const AcceptedClient& client : clients.clients) {
        noise::Key shared;
        if (noise::x25519(componentKey.privateKey, client.key, shared))
            secrets.emplace(client.key, StaticSecret::of(shared));
        sodium_memzero(shared.data(), shared.size());
    }
}

SessionKeys::~SessionKeys() {
    sodium_memzero(componentKey.privateKey.data(), componentKey.privateKey.size());
    for (auto& entry : secrets) sodium_memzero(&entry.second, sizeof entry.second);
}

const StaticSecret* SessionKeys::secretOf(const IdentityKey& key) const {
    const auto it = secrets.find(key);
    return it == secrets.end() ? nullptr : &it->second;
}

void SessionKeys::setTrust(std::shared_ptr<const CertificateTrust> certificateTrust) {
    trust = std::move(certificateTrust);
    mayPresentCertificate = nullptr;
    if (trust && !clients.authorities.empty())
        mayPresentCertificate = [](const IdentityKey&) { return true; };
}

Session::Session() : Session(nullptr) {}

Session::Session(std::shared_ptr<const SessionKeys> keys) : keys_(std::move(keys)) {
    // Until the handshake is complete the peer needs only one message, its hello; the full
    // frame size opens with the welcome (see feed).
    decoder_.setMaxFrameBytes(kMaxHandshakeFrameBytes);
}

Session::~Session() {
    forgetAgainAgreement();
}

void Session::setKeys(std::shared_ptr<const SessionKeys> keys) {
    if (state_ == State::kAwaitHello && keys_ && keys) keys_ = std::move(keys);
}

void Session::setGate(HandshakeGate* gate, std::string address) {
    gate_ = gate;
    address_ = std::move(address);
}

void Session::updateClient(const AcceptedClient& entry) {
    // A plain line decides, also for a client its certificate admitted.
    client_.name = entry.name;
    client_.role = entry.role;
    client_.certified = false;
}

void Session::feed(const void* data, std::size_t size, std::string& out) {
    if (state_ == State::kClosing) return;
    if (takeLoneRequest(static_cast<const char*>(data), size)) return;
    decoder_.feed(data, size);
    // Hellos and requests in their usual flat shape are read from their bytes directly
    // (flat_message.h); anything else is parsed in full.
    std::string& payload = payload_;  // its buffer goes back to the decoder for the next frame
    for (;;) {
        auto status = decoder_.nextPayload(payload);
        if (status == FrameDecoder::Status::kNeedMore) {
            // A large frame's buffer is not kept for the connection's life.
            if (payload.capacity() > kKeptPayloadBytes) payload = std::string();
            return;
        }
        if (status == FrameDecoder::Status::kError) {
            fail("malformed message: " + decoder_.error(), out);
            return;
        }
        if (!channel_.open(payload)) {
            fail(
                "a frame failed authentication: it was altered, injected, replayed or reordered, "
                "or one before it was lost",
                out);
            return;
        }
        Request request;
        Hello hello;
        if (state_ == State::kReady && readFlatRequest(payload.data(), payload.size(), request)) {
            queue(std::move(request), out);
        } else if (state_ == State::kAwaitHello &&
                   readFlatHello(payload.data(), payload.size(), hello)) {
            greet(hello, out);
        } else {
            Json message;
            std::string error;
            if (!parsePayload(payload.data(), payload.size(), message, error)) {
                fail("malformed message: " + error, out);
                return;
            }
            onMessage(message, out);
        }
        if (state_ == State::kClosing) return;
        if (established())
            decoder_.setMaxFrameBytes(channel_.active() ? kMaxSealedFrameBytes : kMaxFrameBytes);
    }
}

// The usual read of an established connection without a key: one whole request frame in its
// flat shape, nothing held from earlier reads. It is read straight from the bytes, which is
// what the decoder and the loop in feed() would do with them.
bool Session::takeLoneRequest(const char* data, std::size_t size) {
    // A full queue is the full way's to report.
    if (state_ != State::kReady || channel_.active() || !decoder_.empty() ||
        requests_.size() >= kMaxQueuedRequests ||
        !isWholeFrame(data, size, decoder_.maxFrameBytes())) {
        return false;
    }
    requests_.emplace_back();
    if (!readFlatRequest(data + kFrameHeaderBytes, size - kFrameHeaderBytes, requests_.back())) {
        requests_.pop_back();
        return false;
    }
    return true;
}

bool Session::nextRequest(Request& request) {
    if (requests_.empty()) return false;
    request = std::move(requests_.front());
    requests_.pop_front();
    return true;
}

void Session::onMessage(Json& message, std::string& out) {
    switch (state_) {
        case State::kAwaitHello:
            onHello(message, out);
            break;
        case State::kReady:
            onRequest(message, out);
            break;
        case State::kClosing:
            break;
    }
}

void Session::onHello(const Json& message, std::string& out) {
    Hello hello;
    std::string error;
    if (!parseHello(message, hello, error)) return fail("expected hello: " + error, out);
    greet(hello, out);
}

void Session::greet(const Hello& hello, std::string& out) {
    const uint32_t version = chooseVersion(hello.versions);
    if (version == 0)
        return fail("no common protocol version: the component speaks " + spokenVersionsText(),
                    out);
    Welcome welcome{version, false, std::string()};
    offeredCertificates_ = version >= kCertificateVersion;
    std::deque<Request> firstFlight;
    // A client that offers a handshake to a component without a key gets a welcome without
    // one and refuses it itself: it cannot tell such a component from an impostor.
    if (keys_) {
        const Outcome outcome = authenticate(hello, version, welcome, firstFlight, out);
        if (outcome != Outcome::kWelcome) return;
    }
    appendWelcomeFrame(out, welcome);
    state_ = State::kReady;
    // As if they had arrived right behind the hello: answered, sealed, behind the welcome.
    for (Request& request : firstFlight) requests_.push_back(std::move(request));
}

Session::Outcome Session::authenticate(const Hello& hello, uint32_t version, Welcome& welcome,
                                       std::deque<Request>& firstFlight, std::string& out) {
    if (hello.noise.empty() && version >= kCertificateVersion && !keyOffered_) {
        // First contact: the key (and certificate) offered, and one more hello awaited on this
        // connection, made for it, so that first contact costs one round trip more, not a second
        // connection. Costs no X25519.
        keyOffered_ = true;
        appendFrame(out, makeKeyOffer(keys_->componentKey.publicKey,
                                      keys_->trust && !keys_->trust->componentCertificate.empty()
                                          ? certificateToBase64(keys_->trust->componentCertificate)
                                          : std::string()));
        return Outcome::kChallenged;
    }
    if (hello.noise.empty()) {
        refuse(std::string(kKeyRequiredText) +
                   ": this component accepts only clients whose keys it lists",
               true, out);
        return Outcome::kRefused;
    }
    noise::Handshake handshake(handshakePrologue(hello.versions), keys_->componentKey);
    std::string payload;
    ClientIdentity admitted;
    if (gate_ != nullptr && hello.hasProof) {
        // A proof costs a few HMACs to check; what it admits is paid outside the budget, since
        // only the holder of a listed key can make one, and each only once.
        IdentityKey key;
        StaticSecret secret;
        switch (gate_->checkProof(*keys_, hello.proof, hello.noise, key, secret)) {
            case HandshakeGate::ProofResult::kBad:
                refuse(kProofRefusedText, false, out);
                return Outcome::kRefused;
            case HandshakeGate::ProofResult::kReplayed:
                refuse(kProofReplayedText, false, out);
                return Outcome::kRefused;
            case HandshakeGate::ProofResult::kGood:
                break;
        }
        const bool ok =
            openProvenMessage1(hello, version, key, secret, handshake, payload, admitted, out) &&
            complete(version, handshake, payload, admitted, welcome, firstFlight, out);
        sodium_memzero(&secret, sizeof secret);
        return ok ? Outcome::kWelcome : Outcome::kRefused;
    }
    if (gate_ != nullptr && (challenged_ || !gate_->allows(address_))) {
        // Spent: nothing here may cost an X25519. A client that knows the challenge gets one
        // (once per connection); any other is refused, and may try again later.
        if (!challenged_ && version >= kChallengeVersion) {
            challenged_ = true;
            gate_->noteChallenged();
            appendFrame(out, makeChallenge(ChallengeMessage{gate_->challenge()}));
            return Outcome::kChallenged;
        }
        gate_->noteShed();
        refuse(kBusyText, false, out);
        return Outcome::kRefused;
    }
    // Each reading of the thread's CPU time is a system call: none where nothing is charged.
    const bool metered = gate_ != nullptr && gate_->enabled();
    const auto started = metered ? HandshakeGate::threadCpu() : HandshakeGate::Clock::duration{};
    const bool ok = openMessage1(hello, version, handshake, payload, admitted, out) &&
                    complete(version, handshake, payload, admitted, welcome, firstFlight, out);
    if (metered) gate_->charge(address_, HandshakeGate::threadCpu() - started);
    return ok ? Outcome::kWelcome : Outcome::kRefused;
}

void Session::refuseMessage1(const noise::Handshake& handshake, std::string& out) {
    // Only a client that pinned another key, or a message altered on the way, gets the key it
    // should have used: it is public, and the client's scan depends on it.
    if (handshake.fault() == noise::Handshake::Fault::kStaticKey) {
        const std::string why =
            std::string(kKeyRefusedText) + ": the handshake was not made for this component's key";
        // With a certificate for the key it has, a client met through the authority may make
        // message 1 again for that key.
        const bool certified = keys_->trust && !keys_->trust->componentCertificate.empty();
        if (certified && refuseForAgain(why, true, false, out)) return;
        refuse(why, true, out);
    } else {
        refuse(std::string(kKeyRefusedText) + ": the handshake message does not authenticate",
               false, out);
    }
}

bool Session::openMessage1(const Hello& hello, uint32_t version, noise::Handshake& handshake,
                           std::string& payload, ClientIdentity& admitted, std::string& out) {
    if (!handshake.readStatic(hello.noise)) {
        refuseMessage1(handshake, out);
        return false;
    }
    const IdentityKey& key = handshake.remoteStatic();
    const AcceptedClient* entry = keys_->clients.find(key);
    const StaticSecret* secret = entry != nullptr ? keys_->secretOf(key) : nullptr;
    if (entry != nullptr) {
        if (secret == nullptr || !handshake.finishMessage1(&secret->shared, payload)) {
            refuseMessage1(handshake, out);
            return false;
        }
        return admitListed(*entry, version, payload, admitted, out);
    }
    if (version < kCertificateVersion || !keys_->mayPresentCertificate ||
        !keys_->mayPresentCertificate(key)) {
        refuseUnlisted(key, false, out);
        return false;
    }
    // Not listed, but it may carry what admits it: its payload must be opened. The agreement is
    // kept for the client's later handshakes once its certificate has admitted it, and not
    // before: a key anyone can make must buy neither a place in the gate's cache (pushing out
    // the agreements of clients admitted) nor the proofs that pass a spent budget. For the second
    // try on this connection, this session keeps it.
    StaticSecret computed;
    const bool cached = gate_ != nullptr && (secret = gate_->cache().find(key)) != nullptr;
    if (cached) {
        computed = *secret;
    } else if (againAgreed_ && againKey_ == key) {
        computed = againSecret_;
    } else {
        noise::Key shared;
        const bool agreed = noise::x25519(keys_->componentKey.privateKey, key, shared);
        computed = StaticSecret::of(shared);
        sodium_memzero(shared.data(), shared.size());
        if (!agreed) {
            refuseMessage1(handshake, out);
            return false;
        }
    }
    forgetAgainAgreement();
    if (!handshake.finishMessage1(&computed.shared, payload)) {
        sodium_memzero(&computed, sizeof computed);
        refuseMessage1(handshake, out);
        return false;
    }
    const bool ok = admitCertified(key, payload, admitted, out);
    if (ok && !cached && gate_ != nullptr) gate_->remember(key, computed);
    if (!ok && state_ == State::kAwaitHello) {
        // Refused with "again": the hello made again comes with the same key.
        againKey_ = key;
        againSecret_ = computed;
        againAgreed_ = true;
    }
    sodium_memzero(&computed, sizeof computed);
    return ok;
}

void Session::forgetAgainAgreement() {
    sodium_memzero(&againSecret_, sizeof againSecret_);
    againAgreed_ = false;
}

// A key the clients file lists: its line decides, whatever certificate comes with it.
bool Session::admitListed(const AcceptedClient& entry, uint32_t version, std::string& payload,
                          ClientIdentity& admitted, std::string& out) {
    if (version >= kCertificateVersion) {
        std::string certificate;
        bool found = false;
        std::string error;
        if (!takeCertificateFrame(payload, certificate, found, error)) {
            refuse(std::string(kKeyRefusedText) + ": the client's certificate " + error, false,
                   out);
            return false;
        }
    }
    admitted.keyed = true;
    admitted.key = entry.key;
    admitted.name = entry.name;
    admitted.fingerprint = entry.fingerprint;
    admitted.role = entry.role;
    return true;
}

// A key the clients file does not list, whose message 1 has opened: admitted by the certificate
// that leads its payload, or refused.
bool Session::admitCertified(const IdentityKey& key, std::string& payload, ClientIdentity& admitted,
                             std::string& out) {
    std::string certificate;
    bool found = false;
    std::string why;
    if (!takeCertificateFrame(payload, certificate, found, why)) {
        refuse(std::string(kKeyRefusedText) + ": the client's certificate " + why, false, out);
        return false;
    }
    if (!found) {
        refuseUnlisted(key, true, out);
        return false;
    }
    if (!keys_->trust ||
        !admitByCertificate(certificate, key, keys_->clients, *keys_->trust, admitted, why)) {
        refuse(std::string(kKeyRefusedText) + ": the client's certificate " + why, false, out);
        return false;
    }
    return true;
}

void Session::refuseUnlisted(const IdentityKey& key, bool takesCertificates, std::string& out) {
    const std::string why = std::string(kKeyRefusedText) + ": the client key " + fingerprint(key) +
                            " is not accepted here";
    if (takesCertificates && refuseForAgain(why, false, true, out)) return;
    certificatesTaken_ = takesCertificates;
    refuse(why, false, out);
}

bool Session::refuseForAgain(const std::string& why, bool withComponentKey, bool takesCertificates,
                             std::string& out) {
    // Once per connection, and only to a client of the version that knows to try again.
    if (!offeredCertificates_ || againOffered_) return false;
    againOffered_ = true;
    againRefusal_ = why;
    Json error = refusalMessage(why, withComponentKey, takesCertificates);
    error["again"] = true;
    appendFrame(out, error);
    return true;
}

Json Session::refusalMessage(const std::string& why, bool withComponentKey,
                             bool takesCertificates) const {
    Json error = withComponentKey ? makeError(why, keys_->componentKey.publicKey) : makeError(why);
    if (offeredCertificates_ && withComponentKey && keys_->trust &&
        !keys_->trust->componentCertificate.empty()) {
        error["componentCertificate"] = certificateToBase64(keys_->trust->componentCertificate);
    }
    if (offeredCertificates_ && takesCertificates) error["certificates"] = true;
    return error;
}

bool Session::openProvenMessage1(const Hello& hello, uint32_t version, const IdentityKey& key,
                                 const StaticSecret& secret, noise::Handshake& handshake,
                                 std::string& payload, ClientIdentity& admitted, std::string& out) {
    if (!handshake.readStatic(hello.noise)) {
        refuseMessage1(handshake, out);
        return false;
    }
    // The proof names the key; message 1 must carry that same key.
    if (handshake.remoteStatic() != key) {
        refuse(kProofRefusedText, false, out);
        return false;
    }
    if (!handshake.finishMessage1(&secret.shared, payload)) {
        refuseMessage1(handshake, out);
        return false;
    }
    if (const AcceptedClient* entry = keys_->clients.find(key))
        return admitListed(*entry, version, payload, admitted, out);
    // A key whose agreement the gate kept: a client its certificate admitted before.
    if (version >= kCertificateVersion && keys_->mayPresentCertificate &&
        keys_->mayPresentCertificate(key))
        return admitCertified(key, payload, admitted, out);
    refuseUnlisted(key, false, out);
    return false;
}

bool Session::complete(uint32_t version, noise::Handshake& handshake, const std::string& payload,
                       const ClientIdentity& admitted, Welcome& welcome,
                       std::deque<Request>& firstFlight, std::string& out) {
    if (!takeFirstFlight(payload, firstFlight, out)) return false;
    if (!handshake.writeMessage(versionPayload(version), welcome.noise)) {
        refuse(std::string(kKeyRefusedText) + ": the handshake message does not authenticate",
               false, out);
        return false;
    }
    welcome.authenticated = true;
    channel_ = SecureChannel(handshake.transportKeys());
    client_ = admitted;
    return true;
}

// Message 1 opens for anyone who holds a listed key, and a recording of it opens again when
// replayed: so what it carries must be harmless to run twice. Only read-only requests may
// travel in it, and one that is not refuses the whole handshake, so that none of them runs.
bool Session::takeFirstFlight(const std::string& payload, std::deque<Request>& requests,
                              std::string& out) {
    FrameDecoder decoder;
    decoder.feed(payload.data(), payload.size());
    std::string frame;
    for (;;) {
        const FrameDecoder::Status status = decoder.nextPayload(frame);
        if (status == FrameDecoder::Status::kNeedMore) break;
        if (status == FrameDecoder::Status::kError) {
            refuse("malformed first flight: malformed message: " + decoder.error(), false, out);
            return false;
        }
        // Read as feed() reads the requests behind the welcome: the flat shape from its bytes,
        // anything else in full.
        Request request;
        if (!readFlatRequest(frame.data(), frame.size(), request)) {
            Json message;
            std::string error;
            if (!parsePayload(frame.data(), frame.size(), message, error)) {
                refuse("malformed first flight: malformed message: " + error, false, out);
                return false;
            }
            if (!parseRequest(std::move(message), request, error)) {
                refuse("malformed first flight: bad request: " + error, false, out);
                return false;
            }
        }
        requests.push_back(std::move(request));
    }
    if (decoder.midFrame()) {
        refuse("malformed first flight: malformed message: the last frame is cut short", false,
               out);
        return false;
    }
    for (const Request& request : requests) {
        if (!isReadOnlyRequest(request, keys_->readOnlyRequest)) {
            refuse("handshake refused: " + operationLabel(request) +
                       " may not travel in the handshake: it changes state",
                   false, out);
            return false;
        }
    }
    if (requests.size() > kMaxQueuedRequests) {
        refuse("too many requests sent without waiting for the answers", false, out);
        return false;
    }
    return true;
}

void Session::refuse(const std::string& why, bool withComponentKey, std::string& out) {
    withComponentKey_ = withComponentKey;
    fail(why, out);
}

void Session::onRequest(Json& message, std::string& out) {
    Request request;
    std::string error;
    // The message is used up: its arguments move into the request instead of being copied.
    if (!parseRequest(std::move(message), request, error))
        return fail("bad request: " + error, out);
    queue(std::move(request), out);
}

void Session::queue(Request request, std::string& out) {
    if (requests_.size() >= kMaxQueuedRequests)
        return fail("too many requests sent without waiting for the answers", out);
    requests_.push_back(std::move(request));
}

void Session::fail(const std::string& why, std::string& out) {
    failure_ = why;
    refused_ = state_ == State::kAwaitHello;
    state_ = State::kClosing;
    farewellDue_ = true;
    // Requests that came before the fault are answered first.
    if (requests_.empty()) appendFarewell(out);
}

void Session::appendFarewell(std::string& out) {
    if (!farewellDue_ || !requests_.empty()) return;
    farewellDue_ = false;
    if (withComponentKey_ || certificatesTaken_) {
        // Before the welcome: plain, as every refusal of a handshake.
        appendFrame(out, refusalMessage(failure_, withComponentKey_, certificatesTaken_));
        return;
    }
    appendError(failure_, out);
}

void Session::appendError(const std::string& text, std::string& out) {
    const std::size_t start = out.size();
    appendFrame(out, makeError(text));
    if (!channel_.seal(out, start)) out.resize(start);
}

}  // namespace agent
}  // namespace zelto
}  // namespace com
