/*
 * Plays the client side of the management protocol over a blocking loopback socket, so that tests
 * can drive an agent frame by frame. Received bytes pass from the socket into decoder_, which cuts
 * them into frames; channel_ then opens each payload before it is parsed, and seals outgoing
 * frames on the way back. A handshake comes first: until finishHandshake() has verified the
 * agent's message 2 and installed the transport keys, traffic is plain. Failures come back as
 * return values or short texts, not exceptions of this code. The counting functions at the end let
 * a test compare descriptors and threads before and after.
 */
#include "raw_client_test_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace com {
namespace zelto {
namespace agent {
namespace testing {

using namespace management;

RawClient::RawClient(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // fd_ takes the descriptor only once connect succeeds, so a failed attempt leaves it at -1,
    // which the other methods test or pass to poll.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        fd_ = fd;
    } else if (fd >= 0) {
        ::close(fd);
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

uint16_t RawClient::localPort() const {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    // 0 stands for no port: the client never connected, or the socket could not be asked.
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0) return 0;
    return ntohs(a.sin_port);
}

void RawClient::sendBytes(const std::string& bytes) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a connection the agent has closed into an error; without
        // it SIGPIPE would by default end the test process. A failed send is not reported here:
        // the caller learns of it from what it receives next.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void RawClient::shutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Frames already buffered are returned before the clock is looked at, so one read that brought
// three messages serves three calls, even with a timeout of 0. The deadline is fixed once, so
// agent bytes trickling in do not extend the wait. On an unconnected client poll ignores the
// negative descriptor and the call ends in kTimeout.
RawClient::Got RawClient::receive(Json& message, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    decoder_.setMaxFrameBytes(kMaxSealedFrameBytes);
    std::string payload, error;
    for (;;) {
        auto status = decoder_.nextPayload(payload);
        if (status == FrameDecoder::Status::kMessage) {
            if (!channel_.open(payload) ||
                !parsePayload(payload.data(), payload.size(), message, error))
                return Got::kBroken;
            return Got::kMessage;
        }
        if (status == FrameDecoder::Status::kError) return Got::kBroken;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return Got::kTimeout;
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Got::kTimeout;
        char buf[16384];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) reset_ = errno == ECONNRESET;
        if (n <= 0) return Got::kClosed;
        decoder_.feed(buf, static_cast<std::size_t>(n));
    }
}

// These bytes bypass decoder_ and channel_: a later receive() will not see them, and sealed frames
// taken this way leave the channel's count behind.
std::string RawClient::readOnce(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::string();
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

bool RawClient::closedWithin(int timeoutMs) {
    Json ignored;
    for (;;) {
        Got got = receive(ignored, timeoutMs);
        if (got == Got::kClosed) return true;
        if (got == Got::kBroken) break;  // unreadable bytes: wait for the end all the same
        if (got != Got::kMessage) return false;
    }
    // The decoder is of no more use after a broken frame, so the rest is read raw and dropped,
    // under a deadline of its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // An error such as a reset counts as closed too, not just an orderly end.
        if (n == 0 || (n < 0 && errno != EINTR)) return true;
    }
}

// Sealed frames must be sent in the order they were made, each once: the agent rejects replayed or
// reordered ones.
std::string RawClient::frame(const Json& message) {
    std::string bytes = encodeFrame(message);
    channel_.seal(bytes, 0);
    return bytes;
}

// With no Noise state to pass on, a welcome that claims authentication ends as "unproven welcome"
// and a challenge as "challenge".
std::string RawClient::handshake() {
    Hello hello{versions, std::string()};
    lastHello = encodeFrame(makeHello(hello));
    sendBytes(lastHello);
    return finishHandshake(nullptr);
}

std::string RawClient::handshake(const noise::KeyPair& clientKey, const noise::Key& componentKey,
                                 const std::string& flight) {
    Hello hello{versions, std::string()};
    noise::Handshake noiseHandshake(noise::Handshake::Role::kInitiator,
                                    handshakePrologue(hello.versions), clientKey, componentKey,
                                    noise::KeyPair::generate());
    noiseHandshake.writeMessage(flight, hello.noise);
    lastHello = encodeFrame(makeHello(hello));
    // Kept before the hello goes out, because a challenge is answered from these three inside
    // finishHandshake().
    clientKey_ = clientKey;
    componentKey_ = componentKey;
    message1_ = hello.noise;
    sendBytes(lastHello);
    return finishHandshake(&noiseHandshake);
}

std::unique_ptr<RawClient> RawClient::connectKeyed(uint16_t port, const noise::KeyPair& clientKey,
                                                   const noise::Key& componentKey,
                                                   const std::string& flight, std::string& auth,
                                                   int timeoutMs) {
    // The same list a new client holds in versions. It goes into the prologue, so the second hello
    // after a challenge, built from versions, must offer it unchanged.
    Hello hello{{kProtocolVersion}, std::string()};
    noise::Handshake noiseHandshake(noise::Handshake::Role::kInitiator,
                                    handshakePrologue(hello.versions), clientKey, componentKey,
                                    noise::KeyPair::generate());
    noiseHandshake.writeMessage(flight, hello.noise);
    const std::string frame = encodeFrame(makeHello(hello));
    auto client = std::make_unique<RawClient>(port);
    client->lastHello = frame;
    client->clientKey_ = clientKey;
    client->componentKey_ = componentKey;
    client->message1_ = hello.noise;
    client->sendBytes(frame);
    auth = client->finishHandshake(&noiseHandshake, timeoutMs);
    return client;
}

std::string RawClient::finishHandshake(noise::Handshake* noiseHandshake, int timeoutMs) {
    Json m;
    std::string error;
    Got got = receive(m, timeoutMs);
    if (got == Got::kClosed) return "closed";
    if (got != Got::kMessage) return "timeout";
    switch (messageType(m)) {
        case MessageType::kWelcome: {
            Welcome w;
            if (!parseWelcome(m, w, error)) return "bad welcome: " + error;
            if (!w.authenticated) return kAuthNone;
            std::string payload;
            uint32_t version = 0;
            // The version in the welcome is plain text; the one inside message 2 is authenticated.
            // Both must agree: a welcome saying 4 over a payload saying 3 is refused, and channel_
            // stays as it was.
            if (noiseHandshake == nullptr || !noiseHandshake->readMessage(w.noise, payload) ||
                !readVersionPayload(payload, version) || version != w.version)
                return "unproven welcome";
            channel_ = SecureChannel(noiseHandshake->transportKeys());
            return kAuthNoise;
        }
        case MessageType::kChallenge: {
            ChallengeMessage challenge;
            if (noiseHandshake == nullptr || !answerChallenges || challengesAnswered > 0 ||
                !parseChallenge(m, challenge, error))
                return "challenge";
            // Message 1 is sent again byte for byte, since noiseHandshake can only read a reply to
            // that one. The counter is never reset, so a client answers one challenge in its life
            // and the recursion goes one level deep.
            Hello hello{versions, message1_};
            hello.hasProof = true;
            if (!makeProof(clientKey_, componentKey_, challenge.challenge, message1_, hello.proof))
                return "no proof";
            ++challengesAnswered;
            sendBytes(encodeFrame(makeHello(hello)));
            return finishHandshake(noiseHandshake, timeoutMs);
        }
        case MessageType::kError: {
            lastRefusal = ErrorMessage();
            parseError(m, lastRefusal, error);
            return "error: " + lastRefusal.message;
        }
        // The agent still awaits a hello after this, so a keyed handshake() may follow on the same
        // connection.
        case MessageType::kKeyOffer: {
            lastRefusal = ErrorMessage();
            parseKeyOffer(m, lastRefusal, error);
            return "key";
        }
        default:
            return "unexpected: " + m.dump();
    }
}

// The next message is taken as the answer without comparing ids, so answers to a first flight must
// be received beforehand.
Json RawClient::call(const std::string& op, Json args) {
    uint32_t id = nextId_++;
    send(makeRequest(id, op, std::move(args)));
    Json m;
    if (receive(m) != Got::kMessage) return Json();
    return m;
}

// Left unsealed, as message 1 itself encrypts them.
std::string firstFlight(const std::vector<Json>& requests) {
    std::string frames;
    for (const Json& request : requests) frames += encodeFrame(request);
    return frames;
}

namespace {

// Returns -1 when the directory cannot be opened. With descriptors 0, 1 and 2 open, opendir adds a
// fourth, so n is 4 and the result 3.
int countEntries(const char* dir) {
    DIR* d = ::opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n - (std::string(dir) == "/proc/self/fd" ? 1 : 0);  // opendir's own descriptor
}

}  // namespace

int countOpenDescriptors() {
    return countEntries("/proc/self/fd");
}
int countThreads() {
    return countEntries("/proc/self/task");
}

}  // namespace testing
}  // namespace agent
}  // namespace zelto
}  // namespace com
