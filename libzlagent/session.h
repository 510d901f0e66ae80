// The component side of one management connection as pure code over bytes: framing, the
// handshake with version choice and authentication, and the requests that follow. The agent
// feeds it what the socket delivered and sends what it produces; no socket in sight, so every
// handshake path is tested without a network.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "libzlagent/access.h"
#include "libzlagent/certificate_check.h"
#include "libzlagent/handshake_budget.h"
#include "zlidentity/identity.h"
#include "zlwire/codec.h"
#include "zlwire/handshake.h"
#include "zlwire/messages.h"
#include "zlwire/noise.h"

namespace com {
namespace zelto {
namespace agent {

// What a keyed component authenticates with: its own key pair and the clients it accepts.
// Shared by every session of an agent; a reload of the clients file makes a new one, which
// sessions still waiting for their hello take up (setKeys), while those past it keep the entry
// they were admitted by, as updated (updateClient) or revoked by the agent.
//
// The static-static agreement of the component's key with each listed key never changes, so it
// is computed here, once per load of the clients file, and not in every handshake.
struct SessionKeys {
    SessionKeys(const management::noise::KeyPair& component,
                management::AcceptedClients acceptedClients, ReadOnlyRequestTest readOnly);
    ~SessionKeys();
    SessionKeys(const SessionKeys&) = delete;
    SessionKeys& operator=(const SessionKeys&) = delete;

    management::noise::KeyPair componentKey;  // the private half wiped on destruction
    management::AcceptedClients clients;
    // Which doRequest types may travel in the handshake's first flight.
    ReadOnlyRequestTest readOnlyRequest;
    // The component's certificate and the authorities' revocation lists; null: none (a
    // component that trusts no authority and has no certificate of its own).
    std::shared_ptr<const CertificateTrust> trust;
    // Puts `trust` in place and, where the clients file trusts an authority, lets a key that is
    // not listed present a certificate (mayPresentCertificate).
    void setTrust(std::shared_ptr<const CertificateTrust> certificateTrust);
    // Tells one list from another (the gate's hint tables are made for one).
    const uint64_t generation;
    struct KeyHash {
        std::size_t operator()(const management::IdentityKey& key) const;
    };
    // Each listed key's agreement (a small order key has none and is refused by the handshake).
    std::unordered_map<management::IdentityKey, StaticSecret, KeyHash> secrets;
    const StaticSecret* secretOf(const management::IdentityKey& key) const;
    // Whether a client whose key is not listed may still be admitted by what message 1's
    // payload carries (a certificate of a trusted authority): then its agreement is computed in
    // the handshake (or taken from the gate's cache) to open the payload. Empty: no such client;
    // an unlisted key is refused right after its key opens, at the cost of one X25519. Nothing
    // admits such a client yet: its handshake is refused once the payload has opened.
    std::function<bool(const management::IdentityKey&)> mayPresentCertificate;
};

class Session {
  public:
    enum class State { kAwaitHello, kReady, kClosing };

    // Requests a client may queue ahead of their answers; a client that sends more without
    // reading is broken or hostile, and holding more would let it grow our memory. Enough for
    // every action of one probectl run, so that a whole run travels in one round trip.
    static constexpr std::size_t kMaxQueuedRequests = 32;

    // Without keys: frames stay plain, every client is admin (a loopback-only component).
    Session();
    // Keyed: the hello must carry Noise IK's message 1, made for `keys->componentKey` by a
    // client the list holds; every frame after the welcome is sealed. Null: as Session().
    explicit Session(std::shared_ptr<const SessionKeys> keys);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Takes bytes from the peer; appends the frames to send (handshake answers, errors) to
    // `out`. After a fault the session is kClosing and ignores further input. Requests that
    // came before the fault stay queued and are answered first: the error frame then waits
    // for appendFarewell.
    void feed(const void* data, std::size_t size, std::string& out);
    // Once the requests queued before a fault are answered: appends the error frame that ends
    // the connection, if it is still due. Does nothing otherwise.
    void appendFarewell(std::string& out);
    // Seals the frame at `start` of `out`, which the caller wrote (an answer): nothing without
    // a key. False when the frame cannot be sent (nonces used up).
    bool seal(std::string& out, std::size_t start) { return channel_.seal(out, start); }
    // Appends an error frame, sealed where frames are, for a connection the caller ends.
    void appendError(const std::string& text, std::string& out);

    // The next request received after the handshake, in order of arrival.
    bool nextRequest(management::Request& request);
    // The next request, left in the queue until dropRequest(); null when there is none.
    const management::Request* peekRequest() const {
        return requests_.empty() ? nullptr : &requests_.front();
    }
    void dropRequest() { requests_.pop_front(); }
    std::size_t queuedRequests() const { return requests_.size(); }

    State state() const { return state_; }
    bool established() const { return state_ == State::kReady; }
    // True once the peer has shown it may use the connection: the handshake is complete, with
    // the key proved where one is required. The agent keeps most of its connection slots for
    // such peers and closes the others first when it runs short.
    bool authenticated() const { return state_ == State::kReady; }
    // True when the peer stopped part way through a frame.
    bool midFrame() const { return decoder_.midFrame(); }
    // Why the session ended; empty while it runs.
    const std::string& failure() const { return failure_; }
    // True when the session ended before its welcome: a refused handshake.
    bool refusedHandshake() const { return refused_; }
    // The text of a refusal sent with "again" (the session waits for one more hello), once:
    // audited as every refused handshake is. False when there is none since the last call.
    bool takeAgainRefusal(std::string& text) {
        if (againRefusal_.empty()) return false;
        text = std::move(againRefusal_);
        againRefusal_.clear();
        return true;
    }

    // Who the client is: once established, the listed client whose key the handshake proved
    // (keyed), or a client without a key (admin).
    const ClientIdentity& client() const { return client_; }
    // A reload of the clients file changed the client's entry: its role and name apply from
    // the next request on.
    void updateClient(const management::AcceptedClient& entry);
    // A reload of the clients file, for a session still waiting for its hello: the hello is
    // checked against the new list. Ignored once the hello was read.
    void setKeys(std::shared_ptr<const SessionKeys> keys);
    // The agent's budget for handshakes, and the peer's address as the gate accounts it (no
    // port). Without one (the default) every hello gets its handshake's work.
    void setGate(HandshakeGate* gate, std::string address);
    // The component sent a challenge instead of its welcome and waits for the proof.
    bool challenged() const { return challenged_; }

  private:
    void onMessage(management::Json& message, std::string& out);
    void onHello(const management::Json& message, std::string& out);
    // Answers a hello that was read: welcome, or the refusal of its versions or of its key.
    void greet(const management::Hello& hello, std::string& out);
    // The keyed part of greet: message 1, the client's key, the first flight. False (the
    // session failed) when refused.
    enum class Outcome { kWelcome, kRefused, kChallenged };
    Outcome authenticate(const management::Hello& hello, uint32_t version,
                         management::Welcome& welcome, std::deque<management::Request>& firstFlight,
                         std::string& out);
    // Message 1 without a proof, from a peer the budget still pays for: the whole handshake,
    // the agreement of a listed key given.
    bool openMessage1(const management::Hello& hello, uint32_t version,
                      management::noise::Handshake& handshake, std::string& payload,
                      ClientIdentity& admitted, std::string& out);
    // Message 1 with a proof the gate found good for `key`: its agreement given.
    bool openProvenMessage1(const management::Hello& hello, uint32_t version,
                            const management::IdentityKey& key, const StaticSecret& secret,
                            management::noise::Handshake& handshake, std::string& payload,
                            ClientIdentity& admitted, std::string& out);
    // Who message 1 names, once its payload has opened: a listed client by its line (a
    // certificate frame in front of the first flight taken off and ignored), an unlisted one by
    // the certificate in front of it. False (the session failed) when refused.
    bool admitListed(const management::AcceptedClient& entry, uint32_t version,
                     std::string& payload, ClientIdentity& admitted, std::string& out);
    bool admitCertified(const management::IdentityKey& key, std::string& payload,
                        ClientIdentity& admitted, std::string& out);
    // "... the client key SHA256:... is not accepted here"; with `takesCertificates`, the
    // refusal says that a certificate would be read.
    void refuseUnlisted(const management::IdentityKey& key, bool takesCertificates,
                        std::string& out);
    // After message 1 opened for a client admitted: the first flight, message 2, the channel.
    bool complete(uint32_t version, management::noise::Handshake& handshake,
                  const std::string& payload, const ClientIdentity& admitted,
                  management::Welcome& welcome, std::deque<management::Request>& firstFlight,
                  std::string& out);
    void refuseMessage1(const management::noise::Handshake& handshake, std::string& out);
    // The requests message 1 carried; false (the session failed) when they may not run.
    bool takeFirstFlight(const std::string& payload, std::deque<management::Request>& requests,
                         std::string& out);
    // A refusal before the welcome; with the component's key where the text says it.
    void refuse(const std::string& why, bool withComponentKey, std::string& out);
    // Version 4: the refusal that a second hello on this connection may mend (the component's
    // certificate beside its key, or certificates taken), sent with "again" while the session
    // waits for that hello; false (nothing sent) when this connection had its second try.
    bool refuseForAgain(const std::string& why, bool withComponentKey, bool takesCertificates,
                        std::string& out);
    void forgetAgainAgreement();
    management::Json refusalMessage(const std::string& why, bool withComponentKey,
                                    bool takesCertificates) const;
    void onRequest(management::Json& message, std::string& out);
    // Takes `size` bytes that are exactly one request the quick way; false (nothing taken)
    // for anything else.
    bool takeLoneRequest(const char* data, std::size_t size);
    void queue(management::Request request, std::string& out);
    void fail(const std::string& why, std::string& out);

    std::shared_ptr<const SessionKeys> keys_;
    ClientIdentity client_;
    State state_ = State::kAwaitHello;
    management::FrameDecoder decoder_;
    management::SecureChannel channel_;
    std::deque<management::Request> requests_;
    // The last message read: its buffer takes the next frame, so that a request costs no
    // allocation. One larger than this is let go.
    static constexpr std::size_t kKeptPayloadBytes = 64 * 1024;
    std::string payload_;
    std::string failure_;
    bool farewellDue_ = false;
    bool refused_ = false;
    bool withComponentKey_ = false;
    // The refusals of a hello that offered version 4 may say more: the component's certificate
    // beside its key, and that client certificates are read.
    bool offeredCertificates_ = false;
    // The key was offered to a hello without a handshake: a second such hello is refused.
    bool keyOffered_ = false;
    // A refusal that a second hello may mend left the connection open for it: a second such
    // refusal ends it.
    bool againOffered_ = false;
    // The agreement of the key refused with "again", for the hello made again (wiped once used
    // and on destruction).
    bool againAgreed_ = false;
    std::string againRefusal_;
    management::IdentityKey againKey_{};
    StaticSecret againSecret_{};
    bool certificatesTaken_ = false;
    HandshakeGate* gate_ = nullptr;
    std::string address_;
    bool challenged_ = false;
};

}  // namespace agent
}  // namespace zelto
}  // namespace com
