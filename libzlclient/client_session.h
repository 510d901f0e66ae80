// The client side of one management connection as pure code over bytes: the handshake (with or
// without a key), the requests waiting to go out, those sent and not yet answered, and the
// answers that came. The connection moves the session's output to the socket and the socket's
// bytes into the session; nothing here touches a socket, so every handshake path and every
// fault of the answers is tested from scripted bytes.
//
//   ClientSession s(SessionKeys{clientPair, pinnedComponentKey}, "localhost:15903");
//   uint32_t id = s.send(op::kGetName, args);   // may be called before the handshake ends
//   s.takeOutput(bytes);  ... write bytes ...   // hello (with the first flight), and what may
//   follow s.feed(buf, n);       ... until s.answered(id) or s.failed() ... Response r =
//   s.take(id);
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zlwire/codec.h"
#include "zlwire/handshake.h"
#include "zlwire/messages.h"
#include "zlwire/noise.h"

namespace com {
namespace zelto {
namespace management {

// What a keyed session needs: the client's own static key pair and the public key it expects
// of the component, pinned in the client's known-components file.
struct SessionKeys {
    noise::KeyPair client;
    noise::Key component{};
    // Where the pinned key is recorded, so that a refusal naming another key can say which line
    // to check. Empty when the caller has no file for it.
    std::string knownFile;
    uint32_t knownLine = 0;
    // The client's certificate (binary) to present in message 1, ahead of the first flight;
    // empty: none. Only for a component known to speak version 4 (one a version 3 component
    // would take for a malformed first flight).
    std::string certificate;
    // The client holds a certificate it did not put in message 1 (the component is pinned by
    // key, and may speak version 3): a refusal saying the component takes certificates offers a
    // second try with it.
    bool holdsCertificate = false;
    // The component's key came from its certificate, not a line of the known-components file: a
    // refusal naming another key with a certificate offers a second try (a re-keyed component)
    // instead of the loud refusal of a changed pin.
    bool certified = false;
    // This is the second try: nothing offers a third.
    bool secondTry = false;
};

class ClientSession {
  public:
    enum class State { kAwaitWelcome, kReady, kFailed };

    // The most requests sent ahead of their answers: what a component queues per connection
    // (docs/management-protocol.md). Further requests wait here until answers make room, so a
    // long batch never becomes the component's protocol error.
    static constexpr std::size_t kMaxOutstanding = 32;

    // Without a key. `endpoint` ("host:port") names the component in error texts.
    explicit ClientSession(std::string endpoint);
    // With a key: the Noise IK handshake towards `keys.component`. Throws
    // GenericComponentManagementException when no ephemeral key can be had.
    ClientSession(const SessionKeys& keys, std::string endpoint);
    // Wipes the copy of the client's private key kept for a challenge.
    ~ClientSession();
    ClientSession(ClientSession&&) = default;
    ClientSession& operator=(ClientSession&&) = delete;

    // Queues a request and returns its id (1, 2, 3, ... on each session). Requests go out in
    // this order: without a key right behind the hello; with one, those asked for before the
    // hello is taken that belong to its first flight inside it, the others as soon as the
    // welcome has completed the handshake (sealed with its keys). Throws
    // GenericComponentManagementException when the request exceeds a frame's limit.
    uint32_t send(const char* op, const Json& args);

    // Appends to `out` the bytes that may be sent now and forgets them. With a key the first
    // call makes the hello: its handshake message carries the first flight, the leading run of
    // read-only requests asked for so far that fits (kMaxFirstFlightBytes, kMaxOutstanding). A
    // replayed hello can then only repeat queries, whose answers the replayer cannot open.
    void takeOutput(std::string& out);
    bool hasOutput() const { return !output_.empty() || (!helloMade_ && !failed()); }

    // Takes bytes from the component. A fault (a refusal, a bad message, an answer to a request
    // never sent) makes the session failed; answers that came before the fault stay available.
    void feed(const void* data, std::size_t size);
    // The component closed its end of the connection.
    void closed();

    // The quick way to the answer of `id` when it is the one request under way on a connection
    // without a key, nothing is held from earlier reads, and `data` (the bytes of one read) is
    // exactly one frame answering it with a plain text: then `text` points at that text inside
    // `data`, the request is done, and the result is true. Otherwise nothing is taken: the
    // caller feeds the bytes, which gives the same answer the full way (or the fault).
    bool takeTextAnswer(uint32_t id, const char* data, std::size_t size, std::string_view& text);

    bool answered(uint32_t id) const;
    // The answer to `id`, which must be answered(); the table forgets it.
    Response take(uint32_t id);
    // The caller stopped waiting for `id`: its answer, when it comes, is dropped.
    void abandon(uint32_t id);

    State state() const { return state_; }
    bool established() const { return state_ == State::kReady; }
    // The welcome was taken: the handshake is complete, whether or not a fault of the stream
    // behind it failed the session since. Such a fault belongs to the calls under way, never to
    // the connect.
    bool welcomed() const { return welcomed_; }
    // The session was made with a key: its requests wait for the welcome, but for the first
    // flight.
    bool keyed() const { return keyed_; }
    // Requests that travelled inside the hello's handshake message.
    std::size_t firstFlight() const { return firstFlight_; }
    // The component's refusal (an error frame instead of a welcome); null when there was none.
    // Its componentKey is unauthenticated: it only lets a caller show a key or tell that a
    // pinned one has changed, never accept a component.
    const ErrorMessage* refusal() const { return refused_ ? &refusal_ : nullptr; }
    // The session failed because the component offers another key than the pinned one: the
    // failure is the loud text naming the known-components line to check.
    bool keyChanged() const { return keyChanged_; }
    // The refusal offers a second try (see SessionKeys): the connect checks what it offers.
    bool offersAgain() const { return offersAgain_; }
    bool failed() const { return state_ == State::kFailed; }
    // Why the session failed, for the operator; empty while it is sound.
    const std::string& failure() const { return failure_; }
    // The version agreed on; 0 before the welcome.
    uint32_t version() const { return version_; }
    // Requests sent and not yet answered (abandoned ones included: the component still holds
    // them).
    std::size_t outstanding() const { return outstanding_; }

  private:
    struct Pending {
        bool abandoned = false;
        bool answered = false;
        bool done = false;  // taken, or dropped after it was abandoned
        Response response;
    };

    void onPayload(std::string& payload);
    void onGreeting(const std::string& payload);
    void onWelcome(const Welcome& welcome);
    void onRefusal(const ErrorMessage& refusal);
    // A component under load asks for a proof before its welcome: the hello again, with it.
    void onChallenge(const ChallengeMessage& challenge);
    // Writes the hello with message 1 and its first flight into the output.
    void makeHello();
    void onAnswer(const std::string& payload);
    void accept(Response response);
    // The entry of `id`; null when it was never given or is done and trimmed.
    Pending* entry(uint32_t id);
    const Pending* entry(uint32_t id) const;
    // Forgets the done entries at the front.
    void trim();
    bool mayRelease() const;
    // Moves requests from the backlog into the output while the bound allows.
    void release();
    // Seals the request frame at `start` of output_ (nothing without a key).
    void seal(std::size_t start);
    void fail(std::string text);

    const bool keyed_;
    const std::string endpoint_;
    noise::Key pinned_{};
    std::string knownFile_;
    // The certificate frame that leads message 1's payload; empty: none.
    std::string certificateFrame_;
    uint32_t knownLine_ = 0;
    std::vector<uint32_t> versions_;
    // With a key: what a challenge's proof is made of, the key pair and message 1 as sent.
    noise::KeyPair clientPair_{};
    std::string message1_;
    bool challengeAnswered_ = false;
    bool helloMade_ = false;
    std::size_t firstFlight_ = 0;
    // Before the hello: how many requests at the front of the backlog are read-only, the
    // candidates for the first flight.
    std::size_t leadingReadOnly_ = 0;
    bool refused_ = false;
    ErrorMessage refusal_;
    bool keyChanged_ = false;
    bool offersAgain_ = false;
    bool holdsCertificate_ = false;
    bool certified_ = false;
    bool secondTry_ = false;
    State state_ = State::kAwaitWelcome;
    FrameDecoder decoder_;
    // With a key: the handshake until the welcome completes it, then the channel's keys.
    std::unique_ptr<noise::Handshake> handshake_;
    SecureChannel channel_;
    uint32_t version_ = 0;
    bool welcomed_ = false;
    std::string output_;
    std::string payload_;              // the message being read
    std::deque<std::string> backlog_;  // request frames not yet in output_, in order
    uint32_t nextId_ = 1;
    uint32_t highestSent_ = 0;  // ids up to it are in output_ or on their way
    std::size_t outstanding_ = 0;
    // Ids are given in order: entry i is id firstPending_ + i.
    std::deque<Pending> pending_;
    uint32_t firstPending_ = 1;
    std::string failure_;
};

}  // namespace management
}  // namespace zelto
}  // namespace com
