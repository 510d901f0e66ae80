#include "agent.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dispatcher.h"
#include "key_file.h"
#include "libzlagent/session.h"
#include "listen_socket.h"
#include "worker_pool.h"

// Threading design.
//
// One I/O thread owns every socket: it accepts, reads, runs each connection's Session (framing
// and handshake), enforces the time limits and writes answers, all on non-blocking sockets
// driven by one epoll set. It runs no component code that may wait, so a slow or stuck
// operation cannot delay accepting, the handshakes, the time limits or the answers of other
// clients. The only component code it runs is what the component declares to answer at once
// (ComponentHandler::answersAtOnce: plain getters); those it answers in place, since a handoff
// to a worker and back costs more than the operation itself.
//
// The component's operations run on a small fixed pool of worker threads. A fixed pool keeps
// the thread count constant whatever the clients do: thousands of connections coming and going
// create no threads, and the count after they leave is the count before. A slow operation holds
// one worker; the others keep serving. Each connection has at most one operation in flight (the
// protocol is one request, one answer), so one client cannot occupy more than one worker, and
// the number of clients is bounded by maxConnections.
//
// Workers never touch a connection: they hand the encoded answer back with the connection's id
// through a locked queue and wake the I/O thread through an eventfd. A connection that went
// away meanwhile simply has no id in the table any more, and its answer is dropped.
//
// Slots. Anyone who can reach the port can open connections, so a full table must never lock
// out a client that holds the key (or, without a key, any client). Connections still in the
// handshake hold at most half of the slots and may send only small frames (the session's
// limit) for a short time (handshakeTimeout). When a newcomer finds no slot free, a connection
// gives up its slot (idlest() has the order): one closing anyway, then one that has sent
// nothing for a while, then the one past the handshake idle longest, and only then one that
// has just arrived; a connection whose operation is under way is never chosen. A flood of
// connections therefore only displaces itself, and a legitimate client, which sends its hello at
// once, completes its handshake before its turn would come.
//
// Closing. A socket closed with unread input makes the kernel answer with a reset, which also
// destroys whatever the peer has not read yet: the error frame that says why. So a connection
// the agent ends while its peer may still be sending (an error, a time limit, its slot taken)
// is shut down for sending, and its input is read and discarded for a short while (kLingerTime)
// until the peer closes too.

namespace com {
namespace zelto {
namespace agent {

using namespace management;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kListenerTag = 0;
constexpr uint64_t kWakeTag = 1;
constexpr uint64_t kFirstConnectionId = 2;
// Bytes read per wake-up of one connection, so that one busy peer cannot starve the others.
constexpr std::size_t kReadChunk = 16 * 1024;
// Pause of accepting after the process ran out of descriptors: accepting again at once would
// spin on the still-readable listening socket.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// How long the input of a connection the agent ended is still read and discarded, so that its
// last frame reaches the peer (see "Closing" above). A peer that reads the frame closes at once.
constexpr auto kLingerTime = std::chrono::seconds(1);
// Reads of kReadChunk discarded per wake-up of a lingering connection.
constexpr int kLingerReads = 4;
constexpr auto kNever = Clock::time_point::max();

struct Connection {
    Connection(int socket, uint64_t tag, const std::string& key, Clock::time_point now)
        : fd(socket), id(tag), session(key), lastActive(now) {}
    int fd;
    uint64_t id;
    Session session;
    std::string out;          // bytes still to send
    std::size_t outSent = 0;  // of `out`
    Clock::time_point deadline = kNever;
    Clock::time_point lastActive;  // the accept, or the last complete message received
    bool busy = false;             // an operation is on a worker
    bool closing = false;          // no more input: close once nothing is busy and `out` is sent
    bool peerDone = false;         // the peer finished sending: nothing is left unread
    bool authenticated = false;    // as the session last said; counted in unauthenticated_ if not
    uint32_t events = 0;           // the epoll interest registered now
};

// A connection the agent ended, read and discarded until its peer closes or kLingerTime passed.
struct Lingering {
    int fd;
    Clock::time_point until;
};

struct Answer {
    uint64_t connection;
    std::string frame;
    AnswerMode mode;
};

std::string secondsText(std::chrono::milliseconds ms) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(ms).count();
    return s > 0 ? std::to_string(s) + " s" : std::to_string(ms.count()) + " ms";
}

// Runs `request` against the component and encodes its answer to connection `id`.
Answer answerTo(ComponentHandler& handler, const Request& request, uint64_t id, uint16_t port) {
    Answer answer{id, std::string(), AnswerMode::kNormal};
    answer.mode = answerOperation(handler, request, port, answer.frame);
    return answer;
}

// Sends a short frame without waiting, to a peer about to be closed. Losing it is harmless.
void sendFinalWords(int fd, const std::string& frame) {
    ssize_t ignored = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
}

}  // namespace

class Agent::Impl {
  public:
    Impl(const AgentOptions& options, ComponentHandler& handler);
    ~Impl();
    void stop();
    uint16_t port() const { return port_; }
    AgentStats stats() const {
        AgentStats now;
        now.accepted = counters_.accepted.load(std::memory_order_relaxed);
        now.refused = counters_.refused.load(std::memory_order_relaxed);
        now.evicted = counters_.evicted.load(std::memory_order_relaxed);
        now.requests = counters_.requests.load(std::memory_order_relaxed);
        now.protocolErrors = counters_.protocolErrors.load(std::memory_order_relaxed);
        now.timedOut = counters_.timedOut.load(std::memory_order_relaxed);
        now.open = counters_.open.load(std::memory_order_relaxed);
        now.unauthenticated = counters_.unauthenticated.load(std::memory_order_relaxed);
        return now;
    }

  private:
    void loop();
    void beginDrain(Clock::time_point now);
    void acceptNext(Clock::time_point now);
    bool makeRoom(Clock::time_point now);
    Connection* idlest(bool unauthenticatedOnly, Clock::time_point now);
    void admit(int fd, Clock::time_point now);
    void pauseAccepting(Clock::time_point now);
    void resumeAccepting(Clock::time_point now);
    void onEvent(Connection& c, uint32_t events, Clock::time_point now);
    void onLingerEvent(uint64_t tag, uint32_t events);
    void readFrom(Connection& c, Clock::time_point now);
    // Sends what `c` has to send, as far as the socket takes it. False when that closed `c`
    // (which is then freed).
    bool flush(Connection& c);
    bool dispatchNext(Connection& c);
    void deliver(Connection& c, Answer& answer, Clock::time_point now);
    void answered(Connection& c, std::size_t start, AnswerMode mode, Clock::time_point now);
    void settle(Connection& c);
    void takeAnswers(Clock::time_point now);
    void sweep(Clock::time_point now);
    void noteAuthentication(Connection& c);
    void finish(Connection& c);
    void close(Connection& c);
    void retire(Connection& c, const std::string& lastWords);
    int release(Connection& c);
    void linger(int fd, uint64_t tag, bool watched);
    void endLingering(uint64_t tag);
    void setDeadline(Connection& c, Clock::time_point when);
    bool alive(uint64_t id) const { return connections_.count(id) != 0; }
    void watch(int fd, uint64_t tag, uint32_t events);
    bool setInterest(Connection& c, uint32_t events);
    int waitMs(Clock::time_point now) const;
    // AgentStats as the I/O thread counts them, readable from any thread. Each figure is read on
    // its own: one event may show in one figure before it shows in another.
    struct Counters {
        std::atomic<uint64_t> accepted{0};
        std::atomic<uint64_t> refused{0};
        std::atomic<uint64_t> evicted{0};
        std::atomic<uint64_t> requests{0};
        std::atomic<uint64_t> protocolErrors{0};
        std::atomic<uint64_t> timedOut{0};
        std::atomic<uint32_t> open{0};
        std::atomic<uint32_t> unauthenticated{0};
    };
    void count(std::atomic<uint64_t> Counters::*field);
    void publishCounts();

    AgentOptions options_;
    ComponentHandler& handler_;
    std::string key_;
    int listenFd_ = -1;
    int epollFd_ = -1;
    int wakeFd_ = -1;
    uint16_t port_ = 0;
    bool listenWatched_ = false;
    Clock::time_point acceptPausedUntil_ = Clock::time_point::min();

    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
    // Slots that connections still in the handshake may hold together.
    std::size_t maxUnauthenticated_;
    std::size_t unauthenticated_ = 0;
    std::unordered_map<uint64_t, Lingering> lingering_;
    uint64_t nextId_ = kFirstConnectionId;
    Clock::time_point nextDeadline_ = kNever;
    // The time the last wait for events ended: the clock of everything done for those events.
    // Deadlines are milliseconds to seconds long, the I/O thread's work on one batch takes
    // microseconds, and reading the clock once per wakeup rather than per step is a good part
    // of a request's own cost.
    Clock::time_point now_ = Clock::now();
    bool draining_ = false;
    Clock::time_point drainUntil_ = kNever;

    std::mutex answersMutex_;
    std::vector<Answer> answers_;

    Counters counters_;

    std::atomic<bool> stopRequested_{false};
    std::mutex stopMutex_;
    bool stopped_ = false;
    WorkerPool pool_;
    std::thread ioThread_;
};

Agent::Impl::Impl(const AgentOptions& options, ComponentHandler& handler)
    : options_(options),
      handler_(handler),
      maxUnauthenticated_(static_cast<std::size_t>(std::max(1, options.maxConnections / 2))),
      pool_(std::max(1, options.workerThreads)) {
    try {
        checkNumericAddress(options_.address);
        if (!options_.keyFile.empty()) key_ = management::readKeyFile(options_.keyFile);
        if (key_.empty() && !isLoopbackAddress(options_.address))
            throw std::runtime_error(
                "refusing to listen on " + options_.address +
                " without a key: anyone who can reach that address could command the component;"
                " give a key file or listen on a loopback address");
        listenFd_ = openListenSocket(options_.address, options_.port);
        port_ = boundPort(listenFd_);
        epollFd_ = epoll_create1(EPOLL_CLOEXEC);
        wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (epollFd_ < 0 || wakeFd_ < 0)
            throw std::runtime_error(std::string("cannot start the management port: ") +
                                     strerror(errno));
        watch(wakeFd_, kWakeTag, EPOLLIN);
        watch(listenFd_, kListenerTag, EPOLLIN);
        listenWatched_ = true;
        ioThread_ = std::thread([this] { loop(); });
    } catch (...) {
        pool_.stop();
        if (listenFd_ >= 0) ::close(listenFd_);
        if (epollFd_ >= 0) ::close(epollFd_);
        if (wakeFd_ >= 0) ::close(wakeFd_);
        throw;
    }
}

Agent::Impl::~Impl() {
    stop();
}

void Agent::Impl::stop() {
    std::lock_guard<std::mutex> lock(stopMutex_);
    if (stopped_) return;
    stopped_ = true;
    stopRequested_ = true;
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
    if (ioThread_.joinable()) ioThread_.join();
    pool_.stop();
    if (listenFd_ >= 0) ::close(listenFd_);
    ::close(epollFd_);
    ::close(wakeFd_);
    listenFd_ = epollFd_ = wakeFd_ = -1;
}

void Agent::Impl::watch(int fd, uint64_t tag, uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = tag;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &e) != 0)
        throw std::runtime_error(std::string("cannot watch a socket: ") + strerror(errno));
}

// Interest 0 is valid: epoll still reports a hang-up or error, which is all a connection
// waiting for its operation needs. False (and the connection closed) when epoll refuses the
// change: a connection whose events may go unreported must not stay.
bool Agent::Impl::setInterest(Connection& c, uint32_t events) {
    if (events == c.events) return true;
    epoll_event e{};
    e.events = events;
    e.data.u64 = c.id;
    if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &e) != 0) {
        close(c);
        return false;
    }
    c.events = events;
    return true;
}

void Agent::Impl::count(std::atomic<uint64_t> Counters::*field) {
    (counters_.*field).fetch_add(1, std::memory_order_relaxed);
}

void Agent::Impl::publishCounts() {
    counters_.open.store(static_cast<uint32_t>(connections_.size()), std::memory_order_relaxed);
    counters_.unauthenticated.store(static_cast<uint32_t>(unauthenticated_),
                                    std::memory_order_relaxed);
}

int Agent::Impl::waitMs(Clock::time_point now) const {
    Clock::time_point next = nextDeadline_;
    if (draining_) next = std::min(next, drainUntil_);
    if (!listenWatched_ && !draining_) next = std::min(next, acceptPausedUntil_);
    if (next == kNever) return -1;
    if (next <= now) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, 60 * 1000));
}

void Agent::Impl::loop() {
    epoll_event events[64];
    for (;;) {
        if (stopRequested_ && !draining_) beginDrain(now_);
        if (draining_ && (connections_.empty() || now_ >= drainUntil_)) break;

        int n = epoll_wait(epollFd_, events, 64, waitMs(now_));
        now_ = Clock::now();
        const Clock::time_point now = now_;
        bool acceptReady = false;
        for (int i = 0; i < n; ++i) {
            uint64_t tag = events[i].data.u64;
            if (tag == kListenerTag) {
                acceptReady = !draining_;
            } else if (tag == kWakeTag) {
                uint64_t value;
                ssize_t ignored = ::read(wakeFd_, &value, sizeof value);
                (void)ignored;
                takeAnswers(now);
            } else {
                auto it = connections_.find(tag);
                if (it != connections_.end())
                    onEvent(*it->second, events[i].events, now);
                else
                    onLingerEvent(tag, events[i].events);
            }
        }
        // After the connections' own events: a hello that arrived with this batch is read
        // before a newcomer may want its connection's slot.
        if (acceptReady) acceptNext(now);
        if (!listenWatched_ && !draining_ && now >= acceptPausedUntil_) resumeAccepting(now);
        if (now >= nextDeadline_) sweep(now);
    }
    // Whatever is left after the drain time: close it. Answers still on workers are dropped.
    while (!connections_.empty()) close(*connections_.begin()->second);
    for (auto& entry : lingering_) ::close(entry.second.fd);
    lingering_.clear();
}

void Agent::Impl::beginDrain(Clock::time_point now) {
    draining_ = true;
    drainUntil_ = now + options_.drainTimeout;
    // Closing the descriptor also takes it out of the epoll set.
    ::close(listenFd_);
    listenFd_ = -1;
    listenWatched_ = false;
    std::vector<Connection*> all;
    for (auto& entry : connections_) all.push_back(entry.second.get());
    for (Connection* c : all) {
        c->closing = true;
        settle(*c);
    }
}

void Agent::Impl::pauseAccepting(Clock::time_point now) {
    if (epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr) == 0) listenWatched_ = false;
    acceptPausedUntil_ = now + kAcceptPause;
}

void Agent::Impl::resumeAccepting(Clock::time_point now) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kListenerTag;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &e) == 0)
        listenWatched_ = true;
    else
        acceptPausedUntil_ = now + kAcceptPause;  // try again later
}

// One connection per readiness report: the listening socket is level-triggered, so epoll reports
// it again while more connections wait, and the usual lone connection costs no further accept4
// that only answers EAGAIN. It also keeps a flood of connections from taking turns ahead of the
// connections already admitted.
void Agent::Impl::acceptNext(Clock::time_point now) {
    int fd;
    do {
        fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED || errno == EPROTO));
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            pauseAccepting(now);
        return;
    }
    if (!makeRoom(now)) {
        // The refusal is read, not lost to a reset: the peer's hello is discarded for a while.
        sendFinalWords(fd, encodeFrame(makeError("the component serves " +
                                                 std::to_string(options_.maxConnections) +
                                                 " management connections already; try again "
                                                 "later")));
        linger(fd, nextId_++, false);
        count(&Counters::refused);
        return;
    }
    admit(fd, now);
}

// Frees a slot for a newcomer where none is left (see "Slots" above). False when no connection
// can give up its slot.
bool Agent::Impl::makeRoom(Clock::time_point now) {
    const bool tableFull = connections_.size() >= static_cast<std::size_t>(options_.maxConnections);
    const bool handshakesFull = unauthenticated_ >= maxUnauthenticated_;
    if (!tableFull && !handshakesFull) return true;
    Connection* victim = idlest(handshakesFull, now);
    if (victim == nullptr) return false;
    count(&Counters::evicted);
    retire(*victim,
           "closed to admit another connection: the component's management connections "
           "are all taken");
    return true;
}

// The connection to give up its slot, the one idle longest of the first of these groups that
// has one; never one whose operation is under way:
//   0. those closing anyway;
//   1. those that have sent no complete message in a quarter of the handshake limit;
//   2. those past the handshake (unless only a handshake slot is wanted);
//   3. those that have sent no complete message yet but arrived within that quarter: a client
//      sends its hello right behind the connect, but a slow one may take a few milliseconds,
//      and a flood of newcomers must not push it out before its hello arrives.
// A connection in the handshake has sent no complete message: a valid hello completes it.
Connection* Agent::Impl::idlest(bool unauthenticatedOnly, Clock::time_point now) {
    const Clock::time_point grace = now - options_.handshakeTimeout / 4;
    Connection* best = nullptr;
    int bestRank = 0;
    for (auto& entry : connections_) {
        Connection& c = *entry.second;
        if (c.busy || (unauthenticatedOnly && c.authenticated)) continue;
        int rank = 2;
        if (c.closing) {
            rank = 0;
        } else if (!c.authenticated) {
            rank = c.lastActive <= grace ? 1 : 3;
        }
        if (best == nullptr || rank < bestRank ||
            (rank == bestRank && c.lastActive < best->lastActive)) {
            best = &c;
            bestRank = rank;
        }
    }
    return best;
}

void Agent::Impl::admit(int fd, Clock::time_point now) {
    // TCP_NODELAY comes from the listening socket (see openListenSocket).
    uint64_t id = nextId_++;
    auto connection = std::make_unique<Connection>(fd, id, key_, now);
    Connection& c = *connection;
    connections_.emplace(id, std::move(connection));
    ++unauthenticated_;
    epoll_event e{};
    e.events = c.events = EPOLLIN | EPOLLRDHUP;
    e.data.u64 = id;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &e) != 0) {
        close(c);
        return;
    }
    count(&Counters::accepted);
    setDeadline(c, now + options_.handshakeTimeout);
    // A client sends its hello right behind the connect, so it is usually here already: read
    // it now rather than after another round through epoll.
    readFrom(c, now);
    if (alive(id)) settle(c);
    publishCounts();
}

void Agent::Impl::onEvent(Connection& c, uint32_t events, Clock::time_point now) {
    // Any step may close the connection and free `c`: its id tells whether it still exists.
    const uint64_t id = c.id;
    if (events & (EPOLLHUP | EPOLLERR)) {
        // The peer is gone: nothing can reach it any more. An operation under way finishes on
        // its worker and its answer is dropped.
        close(c);
        return;
    }
    if ((events & EPOLLOUT) && !flush(c)) return;
    if (events & EPOLLIN) {
        readFrom(c, now);
    } else if (events & EPOLLRDHUP) {
        // Requests it sent before are still answered (settle closes once they are).
        c.peerDone = true;
    }
    if (alive(id)) settle(c);
}

void Agent::Impl::readFrom(Connection& c, Clock::time_point now) {
    char buf[kReadChunk];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close(c);
        return;
    }
    if (n == 0) {
        // The peer finished sending. A request it sent before still gets its answer; a frame
        // it left half way will never be completed.
        c.peerDone = true;
        if (c.session.midFrame()) {
            close(c);
            return;
        }
        return;
    }
    Session::State before = c.session.state();
    std::size_t queued = c.session.queuedRequests();
    c.session.feed(buf, static_cast<std::size_t>(n), c.out);
    Session::State after = c.session.state();
    noteAuthentication(c);
    if (after == Session::State::kClosing) {
        count(&Counters::protocolErrors);
        // Requests that came before the fault are answered first (settle); then the error.
        if (c.session.queuedRequests() == 0) {
            c.closing = true;
            // Time to deliver the error frame; a peer that does not read it is closed anyway.
            setDeadline(c, now + options_.handshakeTimeout);
        }
    } else if (before != after || c.session.queuedRequests() > queued) {
        c.lastActive = now;
        // The handshake limit counts from the accept, the idle limit from the last complete
        // message: a client trickling a byte at a time does not keep a connection forever.
        if (c.authenticated) setDeadline(c, now + options_.idleTimeout);
    }
}

void Agent::Impl::noteAuthentication(Connection& c) {
    if (c.authenticated || !c.session.authenticated()) return;
    c.authenticated = true;
    --unauthenticated_;
    publishCounts();
}

bool Agent::Impl::flush(Connection& c) {
    while (c.outSent < c.out.size()) {
        ssize_t n = ::send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            close(c);
            return false;
        }
        c.outSent += static_cast<std::size_t>(n);
    }
    c.out.clear();
    c.outSent = 0;
    return true;
}

// Brings a connection's work and epoll interest in line with its state: starts the next
// request, closes it when it has nothing left to do.
void Agent::Impl::settle(Connection& c) {
    bool flushed;
    for (;;) {
        if (!c.out.empty() && !flush(c)) return;
        flushed = c.out.empty();
        if (c.closing && !c.busy && flushed) {
            finish(c);
            return;
        }
        if (!c.closing && !c.busy && c.session.state() == Session::State::kClosing &&
            c.session.queuedRequests() == 0) {
            // The requests before a fault are answered: now the error frame, then the end.
            c.session.appendFarewell(c.out);
            c.closing = true;
            setDeadline(c, Clock::now() + options_.handshakeTimeout);
            continue;
        }
        if (!c.closing && c.peerDone && !c.busy && flushed && c.session.queuedRequests() == 0) {
            // The peer finished sending and everything it asked for is answered and sent.
            c.closing = true;
            continue;
        }
        // An answer given in place is sent before the next request starts.
        if (c.closing || c.busy || !flushed || !dispatchNext(c)) break;
    }
    if (c.busy) c.deadline = kNever;
    // One request at a time: read again only when the last one is answered and sent, so that a
    // client cannot queue work or make us buffer answers it does not read.
    bool reading = !c.closing && !c.peerDone && !c.busy && flushed &&
                   c.session.queuedRequests() == 0 && c.session.state() != Session::State::kClosing;
    uint32_t wanted = (reading ? EPOLLIN : 0u) | (c.closing || c.peerDone ? 0u : EPOLLRDHUP) |
                      (flushed ? 0u : EPOLLOUT);
    setInterest(c, wanted);
}

// Starts the connection's next request, if it has one. True when it was answered in place (the
// answer is in `out`); otherwise the connection is busy until a worker's answer comes back.
bool Agent::Impl::dispatchNext(Connection& c) {
    const Request* next = c.session.peekRequest();
    if (next == nullptr) return false;
    c.busy = true;
    uint64_t id = c.id;
    if (handler_.answersAtOnce(next->op)) {
        // Straight into the connection's output: no copy of the answer, and no allocation
        // once the buffer has grown to an answer's size.
        const std::size_t start = c.out.size();
        AnswerMode mode = answerOperation(handler_, *next, port_, c.out);
        c.session.dropRequest();
        count(&Counters::requests);
        answered(c, start, mode, now_);
        return true;
    }
    Request request;
    c.session.nextRequest(request);
    uint16_t port = port_;
    pool_.post([this, id, port, request = std::move(request)] {
        Answer answer = answerTo(handler_, request, id, port);
        {
            std::lock_guard<std::mutex> lock(answersMutex_);
            answers_.push_back(std::move(answer));
        }
        uint64_t one = 1;
        ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
        (void)ignored;
    });
    return false;
}

void Agent::Impl::takeAnswers(Clock::time_point now) {
    std::vector<Answer> answers;
    {
        std::lock_guard<std::mutex> lock(answersMutex_);
        answers.swap(answers_);
    }
    for (Answer& a : answers) {
        count(&Counters::requests);
        auto it = connections_.find(a.connection);
        if (it == connections_.end()) continue;
        deliver(*it->second, a, now);
        settle(*it->second);
    }
}

// Queues a finished operation's answer for sending. The caller settles the connection.
void Agent::Impl::deliver(Connection& c, Answer& a, Clock::time_point now) {
    const std::size_t start = c.out.size();
    c.out += a.frame;
    answered(c, start, a.mode, now);
}

// The answer's frame is in `out` from `start` on: the connection may go on.
void Agent::Impl::answered(Connection& c, std::size_t start, AnswerMode mode,
                           Clock::time_point now) {
    c.busy = false;
    if (!c.session.seal(c.out, start)) {
        c.out.resize(start);
        c.closing = true;
    }
    if (mode == AnswerMode::kCutHalfway) {
        c.out.resize(start + (c.out.size() - start) / 2);
        c.closing = true;
    }
    setDeadline(c, now + (c.closing ? options_.handshakeTimeout : options_.idleTimeout));
}

void Agent::Impl::setDeadline(Connection& c, Clock::time_point when) {
    c.deadline = when;
    nextDeadline_ = std::min(nextDeadline_, when);
}

void Agent::Impl::sweep(Clock::time_point now) {
    std::vector<Connection*> expired;
    nextDeadline_ = kNever;
    for (auto& entry : connections_) {
        Connection& c = *entry.second;
        if (c.busy) continue;
        if (c.deadline <= now)
            expired.push_back(&c);
        else
            nextDeadline_ = std::min(nextDeadline_, c.deadline);
    }
    for (auto it = lingering_.begin(); it != lingering_.end();) {
        if (it->second.until <= now) {
            ::close(it->second.fd);
            it = lingering_.erase(it);
        } else {
            nextDeadline_ = std::min(nextDeadline_, it->second.until);
            ++it;
        }
    }
    for (Connection* c : expired) {
        count(&Counters::timedOut);
        if (c->closing) {
            // Its last frame was not taken within the time given: the peer does not read.
            close(*c);
            continue;
        }
        retire(*c,
               !c->authenticated
                   ? "handshake not completed within " + secondsText(options_.handshakeTimeout)
                   : "closed after " + secondsText(options_.idleTimeout) + " without a request");
    }
}

// Ends a connection that has nothing left to send.
void Agent::Impl::finish(Connection& c) {
    if (c.peerDone)
        close(c);
    else
        retire(c, "");
}

// Takes the connection out of the table (which frees `c`) and returns its descriptor, still
// open and watched.
int Agent::Impl::release(Connection& c) {
    const int fd = c.fd;
    if (!c.authenticated) --unauthenticated_;
    connections_.erase(c.id);
    publishCounts();
    return fd;
}

void Agent::Impl::close(Connection& c) {
    // Closing the descriptor also takes it out of the epoll set.
    ::close(release(c));
}

// Ends a connection whose peer may still be sending, with `lastWords` (unless empty) as its
// last frame (see "Closing" above). One with output still unsent is closed at once: its peer
// does not read, and the frame would not get through either.
void Agent::Impl::retire(Connection& c, const std::string& lastWords) {
    if (!c.out.empty()) {
        close(c);
        return;
    }
    if (!lastWords.empty()) {
        std::string frame;
        c.session.appendError(lastWords, frame);
        sendFinalWords(c.fd, frame);
    }
    const uint64_t tag = c.id;
    linger(release(c), tag, true);
}

// Shuts `fd` down for sending and discards its input until the peer closes or kLingerTime
// passed. At most maxConnections at once, so that a flood of connections cannot pile up
// descriptors here: beyond that they are closed at once.
void Agent::Impl::linger(int fd, uint64_t tag, bool watched) {
    if (lingering_.size() >= static_cast<std::size_t>(options_.maxConnections) ||
        ::shutdown(fd, SHUT_WR) != 0) {
        ::close(fd);
        return;
    }
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.u64 = tag;
    if (epoll_ctl(epollFd_, watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e) != 0) {
        ::close(fd);
        return;
    }
    const Clock::time_point until = Clock::now() + kLingerTime;
    lingering_.emplace(tag, Lingering{fd, until});
    nextDeadline_ = std::min(nextDeadline_, until);
}

void Agent::Impl::onLingerEvent(uint64_t tag, uint32_t events) {
    auto it = lingering_.find(tag);
    if (it == lingering_.end()) return;
    if ((events & (EPOLLHUP | EPOLLERR)) == 0) {
        char buf[kReadChunk];
        for (int i = 0; i < kLingerReads; ++i) {
            ssize_t n = ::recv(it->second.fd, buf, sizeof buf, 0);
            if (n > 0) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            endLingering(tag);  // the peer closed, or the connection broke
            return;
        }
        return;  // more to discard: epoll reports it again
    }
    endLingering(tag);
}

void Agent::Impl::endLingering(uint64_t tag) {
    auto it = lingering_.find(tag);
    if (it == lingering_.end()) return;
    ::close(it->second.fd);
    lingering_.erase(it);
}

Agent::Agent(const AgentOptions& options, ComponentHandler& handler)
    : impl_(std::make_unique<Impl>(options, handler)) {}

Agent::~Agent() = default;

uint16_t Agent::port() const {
    return impl_->port();
}
AgentStats Agent::stats() const {
    return impl_->stats();
}
void Agent::stop() {
    impl_->stop();
}

}  // namespace agent
}  // namespace zelto
}  // namespace com
