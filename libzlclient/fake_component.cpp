/*
 * Plays the component's half of the management protocol for client tests, on a thread of its own.
 * FakeComponent listens and serves its connections one after another, wrapping each accepted
 * socket in a FakePeer that lives for one call of the script. A script can begin with welcome() or
 * authenticate(), which take the hello from receive() and answer it; after authenticate() the same
 * send and receive calls seal and open what passes. Requests carried inside the handshake are
 * queued on the peer and come out before anything read later from the socket.
 */
#include "fake_component.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "zlidentity/identity.h"
#include "zlwire/operations.h"

namespace com {
namespace zelto {
namespace management {

namespace {
// In milliseconds: waitForClose() allows this much for each read, serve() twice as much for a
// connection to arrive.
constexpr int kWaitMs = 5000;

// Also true when the other end hung up or the socket has an error, so that the recv() that follows
// reports which it was.
bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, ms);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}
}  // namespace

FakePeer::~FakePeer() {
    close();
}

// A script may close early: with fd_ at -1 the destructor's call does nothing, and the loops in
// receive(), sendRaw() and waitForClose() end at once.
void FakePeer::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Two copies, because receive() uses up queued_ while firstFlight() must still show the whole
// flight afterwards.
void FakePeer::queueFirstFlight(std::vector<Json> requests) {
    firstFlight_ = requests;
    queued_.assign(requests.begin(), requests.end());
}

// Reads until the decoder holds one whole payload, which is opened before it is parsed. A framing
// fault or a payload that does not open or parse gives null too. `waitMs` counts for each read, so
// a message that arrives in pieces may take longer in total.
Json FakePeer::receive(int waitMs) {
    if (!queued_.empty()) {
        Json next = std::move(queued_.front());
        queued_.pop_front();
        return next;
    }
    decoder_.setMaxFrameBytes(kMaxSealedFrameBytes);
    std::string payload;
    Json message;
    std::string error;
    while (fd_ >= 0) {
        // The decoder is asked before the socket: one recv() can bring two frames, and the second
        // would otherwise wait for bytes that never come.
        if (decoder_.nextPayload(payload) == FrameDecoder::Status::kMessage) {
            if (!channel_.open(payload) ||
                !parsePayload(payload.data(), payload.size(), message, error))
                return nullptr;
            return message;
        }
        if (decoder_.failed() || !readable(fd_, waitMs)) break;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        decoder_.feed(buffer, static_cast<std::size_t>(n));
    }
    return nullptr;
}

void FakePeer::send(const Json& message) {
    sendRaw(frame(message));
}

std::string FakePeer::frame(const Json& message) {
    std::string bytes = encodeFrame(message);
    channel_.seal(bytes, 0);
    return bytes;
}

void FakePeer::sendPayload(const std::string& payload) {
    std::string bytes;
    const std::size_t start = beginFrame(bytes);
    bytes += payload;
    // A payload that cannot be framed is dropped before seal(), so it uses no nonce.
    if (!endFrame(bytes, start)) return;
    channel_.seal(bytes, 0);
    sendRaw(bytes);
}

void FakePeer::sendRaw(const std::string& bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // MSG_NOSIGNAL: a client that has hung up gives an error here instead of a SIGPIPE that
        // would end the test process. What is left of `bytes` is then dropped silently.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Throws away whatever the client still sends; the end of the stream and an error such as a reset
// both count as closed. False when this side has closed already.
bool FakePeer::waitForClose() {
    char buffer[4096];
    while (fd_ >= 0 && readable(fd_, kWaitMs)) {
        if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
    }
    return false;
}

// The versions the client offers are not compared: the welcome names kProtocolVersion whatever the
// hello says.
bool welcome(FakePeer& peer) {
    Hello hello;
    std::string error;
    if (!parseHello(peer.receive(), hello, error)) return false;
    peer.send(makeWelcome(Welcome{kProtocolVersion, false, std::string()}));
    return true;
}

const char kFakeKeyRequired[] =
    "authentication required: this component accepts only clients whose keys it lists";
const char kFakeOtherKey[] =
    "authentication failed: the handshake was not made for this component's key";

namespace {

// The request frames of a first flight; false, with `refusal` set, when the component would
// refuse them.
bool readFirstFlight(const std::string& payload, std::vector<Json>& requests,
                     std::string& refusal) {
    // The payload holds complete frames of its own, so it gets its own decoder; the peer's
    // decoder_ follows the socket's stream.
    FrameDecoder decoder;
    decoder.feed(payload.data(), payload.size());
    Json message;
    while (decoder.next(message) == FrameDecoder::Status::kMessage) {
        Request request;
        std::string error;
        if (!parseRequest(message, request, error)) {
            refusal = "malformed first flight: " + error;
            return false;
        }
        // The first handshake message can be delivered twice, so only requests that may harmlessly
        // run again belong in it.
        if (!isReadOnlyOperation(request.op)) {
            refusal = "handshake refused: " + request.op +
                      " may not travel in the handshake: it changes state";
            return false;
        }
        requests.push_back(message);
    }
    // The loop also stops inside a frame: two whole requests and three bytes of a third are
    // refused, not taken as two.
    if (decoder.failed() || decoder.midFrame()) {
        refusal = "malformed first flight: " + decoder.error();
        return false;
    }
    return true;
}

}  // namespace

bool authenticate(FakePeer& peer, const noise::KeyPair& component, Json* sent,
                  const noise::Key* accepted, uint32_t version) {
    Hello hello;
    std::string error;
    if (!parseHello(peer.receive(), hello, error)) return false;
    if (hello.noise.empty()) {
        peer.send(makeError(kFakeKeyRequired, component.publicKey));
        return false;
    }
    // The prologue comes from the versions in the hello. Noise mixes it into the transcript, so a
    // client that used another list fails in readMessage().
    noise::Handshake handshake(noise::Handshake::Role::kResponder,
                               handshakePrologue(hello.versions), component, noise::Key{},
                               noise::KeyPair::generate());
    std::string payload;
    if (!handshake.readMessage(hello.noise, payload)) {
        if (handshake.fault() == noise::Handshake::Fault::kStaticKey) {
            peer.send(makeError(kFakeOtherKey, component.publicKey));
        } else {
            peer.send(
                makeError("authentication failed: the handshake message does not "
                          "authenticate"));
        }
        return false;
    }
    // The client's key is known only once readMessage() has succeeded, so this check cannot come
    // earlier.
    if (accepted != nullptr && handshake.remoteStatic() != *accepted) {
        peer.send(makeError("authentication failed: the client key " +
                            fingerprint(handshake.remoteStatic()) + " is not accepted here"));
        return false;
    }
    std::vector<Json> requests;
    std::string refusal;
    if (!readFirstFlight(payload, requests, refusal)) {
        peer.send(makeError(refusal));
        return false;
    }
    Welcome welcome{version, true, std::string()};
    if (!handshake.writeMessage(versionPayload(version), welcome.noise)) return false;
    const Json message = makeWelcome(welcome);
    if (sent != nullptr) *sent = message;
    // The welcome must leave before secure(): the client needs it to finish the handshake and
    // could not open it sealed. For the same reason the refusals above go out unsealed.
    peer.send(message);
    peer.secure(SecureChannel(handshake.transportKeys()));
    peer.queueFirstFlight(std::move(requests));
    return true;
}

// Any failure returns early with listener_ at -1 and no thread, which listening() reports.
FakeComponent::FakeComponent(Script script, const std::string& address, int connections)
    : script_(std::move(script)) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const bool v6 = address.find(':') != std::string::npos;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        if (::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) return;
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        if (::inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) return;
        length = sizeof *a;
    }
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // The port in `storage` is still 0, so bind() picks a free one and getsockname() writes it
    // back for port_.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0 ||
        ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        ::close(fd);
        return;
    }
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    // Set before the thread starts, since serve() reads it. Clients may connect as soon as the
    // constructor returns: listen() already queues them.
    listener_ = fd;
    thread_ = std::thread([this, connections] { serve(connections); });
}

// The byte wakes the poll() in serve(). The join comes before the closing because the thread uses
// these descriptors; a script that is running is waited for, not interrupted.
FakeComponent::~FakeComponent() {
    if (thread_.joinable()) {
        const char stop = 's';
        (void)!::write(stopPipe_[1], &stop, 1);
        thread_.join();
    }
    for (int fd : {listener_, stopPipe_[0], stopPipe_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

void FakeComponent::serve(int connections) {
    for (int served = 0; served < connections; ++served) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        // Bounded: a test that never connects ends its server after the wait.
        if (::poll(p, 2, 2 * kWaitMs) <= 0 || (p[1].revents & POLLIN) != 0) return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // The peer owns the descriptor and closes it when the script returns, before the next
        // connection is accepted.
        FakePeer peer(fd);
        script_(peer);
    }
}

}  // namespace management
}  // namespace zelto
}  // namespace com
