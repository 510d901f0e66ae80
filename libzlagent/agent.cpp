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
#include "listen_socket.h"
#include "session.h"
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
constexpr auto kNever = Clock::time_point::max();

struct Connection {
    Connection(int socket, uint64_t tag, const std::string& key)
        : fd(socket), id(tag), session(key) {}
    int fd;
    uint64_t id;
    Session session;
    std::string out;          // bytes still to send
    std::size_t outSent = 0;  // of `out`
    Clock::time_point deadline = kNever;
    bool busy = false;     // an operation is on a worker
    bool closing = false;  // no more input: close once nothing is busy and `out` is sent
    uint32_t events = 0;   // the epoll interest registered now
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
void sendFinalWords(int fd, const std::string& text) {
    std::string frame = encodeFrame(makeError(text));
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
        std::lock_guard<std::mutex> lock(statsMutex_);
        return stats_;
    }

  private:
    void loop();
    void beginDrain(Clock::time_point now);
    void acceptNext(Clock::time_point now);
    void onEvent(Connection& c, uint32_t events, Clock::time_point now);
    void readFrom(Connection& c, Clock::time_point now);
    void flush(Connection& c);
    bool dispatchNext(Connection& c);
    void deliver(Connection& c, Answer& answer, Clock::time_point now);
    void answered(Connection& c, std::size_t start, AnswerMode mode, Clock::time_point now);
    void settle(Connection& c);
    void takeAnswers(Clock::time_point now);
    void sweep(Clock::time_point now);
    void close(Connection& c);
    void setDeadline(Connection& c, Clock::time_point when);
    bool alive(uint64_t id) const { return connections_.count(id) != 0; }
    void watch(int fd, uint64_t tag, uint32_t events);
    void setInterest(int fd, uint64_t tag, uint32_t events, uint32_t& current);
    int waitMs(Clock::time_point now) const;
    void count(uint64_t AgentStats::*field);

    AgentOptions options_;
    ComponentHandler& handler_;
    std::string key_;
    int listenFd_ = -1;
    int epollFd_ = -1;
    int wakeFd_ = -1;
    uint16_t port_ = 0;
    uint32_t listenEvents_ = 0;
    Clock::time_point acceptPausedUntil_ = Clock::time_point::min();

    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
    uint64_t nextId_ = kFirstConnectionId;
    Clock::time_point nextDeadline_ = kNever;
    bool draining_ = false;
    Clock::time_point drainUntil_ = kNever;

    std::mutex answersMutex_;
    std::vector<Answer> answers_;

    mutable std::mutex statsMutex_;
    AgentStats stats_;

    std::atomic<bool> stopRequested_{false};
    std::mutex stopMutex_;
    bool stopped_ = false;
    WorkerPool pool_;
    std::thread ioThread_;
};

Agent::Impl::Impl(const AgentOptions& options, ComponentHandler& handler)
    : options_(options), handler_(handler), pool_(std::max(1, options.workerThreads)) {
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
        listenEvents_ = EPOLLIN;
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
// waiting for its operation needs.
void Agent::Impl::setInterest(int fd, uint64_t tag, uint32_t events, uint32_t& current) {
    if (events == current) return;
    epoll_event e{};
    e.events = events;
    e.data.u64 = tag;
    epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &e);
    current = events;
}

void Agent::Impl::count(uint64_t AgentStats::*field) {
    std::lock_guard<std::mutex> lock(statsMutex_);
    ++(stats_.*field);
}

int Agent::Impl::waitMs(Clock::time_point now) const {
    Clock::time_point next = nextDeadline_;
    if (draining_) next = std::min(next, drainUntil_);
    if (listenEvents_ == 0 && !draining_) next = std::min(next, acceptPausedUntil_);
    if (next == kNever) return -1;
    if (next <= now) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, 60 * 1000));
}

void Agent::Impl::loop() {
    epoll_event events[64];
    for (;;) {
        Clock::time_point now = Clock::now();
        if (stopRequested_ && !draining_) beginDrain(now);
        if (draining_ && (connections_.empty() || now >= drainUntil_)) break;

        int n = epoll_wait(epollFd_, events, 64, waitMs(now));
        now = Clock::now();
        for (int i = 0; i < n; ++i) {
            uint64_t tag = events[i].data.u64;
            if (tag == kListenerTag) {
                if (!draining_) acceptNext(now);
            } else if (tag == kWakeTag) {
                uint64_t value;
                ssize_t ignored = ::read(wakeFd_, &value, sizeof value);
                (void)ignored;
                takeAnswers(now);
            } else {
                auto it = connections_.find(tag);
                if (it != connections_.end()) onEvent(*it->second, events[i].events, now);
            }
        }
        if (listenEvents_ == 0 && !draining_ && now >= acceptPausedUntil_)
            setInterest(listenFd_, kListenerTag, EPOLLIN, listenEvents_);
        if (now >= nextDeadline_) sweep(now);
    }
    // Whatever is left after the drain time: close it. Answers still on workers are dropped.
    while (!connections_.empty()) close(*connections_.begin()->second);
}

void Agent::Impl::beginDrain(Clock::time_point now) {
    draining_ = true;
    drainUntil_ = now + options_.drainTimeout;
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
    ::close(listenFd_);
    listenFd_ = -1;
    std::vector<Connection*> all;
    for (auto& entry : connections_) all.push_back(entry.second.get());
    for (Connection* c : all) {
        c->closing = true;
        settle(*c);
    }
}

// One connection per readiness report: the listening socket is level-triggered, so epoll reports
// it again while more connections wait, and the usual lone connection costs no further accept4
// that only answers EAGAIN.
void Agent::Impl::acceptNext(Clock::time_point now) {
    int fd;
    do {
        fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED || errno == EPROTO));
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            uint32_t none = 0;
            setInterest(listenFd_, kListenerTag, none, listenEvents_);
            acceptPausedUntil_ = now + kAcceptPause;
        }
        return;
    }
    if (connections_.size() >= static_cast<std::size_t>(options_.maxConnections)) {
        sendFinalWords(fd, "the component serves " + std::to_string(options_.maxConnections) +
                               " management connections already; try again later");
        ::close(fd);
        count(&AgentStats::refused);
        return;
    }
    // TCP_NODELAY comes from the listening socket (see openListenSocket).
    uint64_t id = nextId_++;
    auto connection = std::make_unique<Connection>(fd, id, key_);
    Connection& c = *connection;
    connections_.emplace(id, std::move(connection));
    epoll_event e{};
    e.events = c.events = EPOLLIN | EPOLLRDHUP;
    e.data.u64 = id;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &e) != 0) {
        close(c);
        return;
    }
    setDeadline(c, now + options_.handshakeTimeout);
    settle(c);
    std::lock_guard<std::mutex> lock(statsMutex_);
    ++stats_.accepted;
    stats_.open = static_cast<uint32_t>(connections_.size());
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
    if (events & EPOLLOUT) {
        flush(c);
        if (!alive(id)) return;
    }
    if (events & EPOLLIN) {
        readFrom(c, now);
    } else if (events & EPOLLRDHUP) {
        c.closing = true;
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
        if (c.session.midFrame()) {
            close(c);
            return;
        }
        c.closing = true;
        return;
    }
    Session::State before = c.session.state();
    std::size_t queued = c.session.queuedRequests();
    c.session.feed(buf, static_cast<std::size_t>(n), c.out);
    Session::State after = c.session.state();
    if (after == Session::State::kClosing) {
        count(&AgentStats::protocolErrors);
        c.closing = true;
        // Time to deliver the error frame; a peer that does not read it is closed anyway.
        setDeadline(c, now + options_.handshakeTimeout);
    } else if (after == Session::State::kReady &&
               (before != after || c.session.queuedRequests() > queued)) {
        // The handshake limit counts from the accept, the idle limit from the last complete
        // message: a client trickling a byte at a time does not keep a connection forever.
        setDeadline(c, now + options_.idleTimeout);
    }
}

void Agent::Impl::flush(Connection& c) {
    while (c.outSent < c.out.size()) {
        ssize_t n = ::send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            close(c);
            return;
        }
        c.outSent += static_cast<std::size_t>(n);
    }
    c.out.clear();
    c.outSent = 0;
}

// Brings a connection's work and epoll interest in line with its state: starts the next
// request, closes it when it has nothing left to do.
void Agent::Impl::settle(Connection& c) {
    const uint64_t id = c.id;
    bool flushed;
    for (;;) {
        if (!c.out.empty()) {
            flush(c);
            if (!alive(id)) return;
        }
        flushed = c.out.empty();
        if (c.closing && !c.busy && flushed) {
            close(c);
            return;
        }
        // An answer given in place is sent before the next request starts.
        if (c.closing || c.busy || !flushed || !dispatchNext(c)) break;
    }
    if (c.busy) c.deadline = kNever;
    // One request at a time: read again only when the last one is answered and sent, so that a
    // client cannot queue work or make us buffer answers it does not read.
    bool reading = !c.closing && !c.busy && flushed && c.session.queuedRequests() == 0;
    uint32_t wanted =
        (reading ? EPOLLIN : 0u) | (c.closing ? 0u : EPOLLRDHUP) | (flushed ? 0u : EPOLLOUT);
    setInterest(c.fd, c.id, wanted, c.events);
}

// Starts the connection's next request, if it has one. True when it was answered in place (the
// answer is in `out`); otherwise the connection is busy until a worker's answer comes back.
bool Agent::Impl::dispatchNext(Connection& c) {
    Request request;
    if (!c.session.nextRequest(request)) return false;
    c.busy = true;
    uint64_t id = c.id;
    if (handler_.answersAtOnce(request.op)) {
        // Straight into the connection's output: no copy of the answer, and no allocation
        // once the buffer has grown to an answer's size.
        const std::size_t start = c.out.size();
        AnswerMode mode = answerOperation(handler_, request, port_, c.out);
        count(&AgentStats::requests);
        answered(c, start, mode, Clock::now());
        return true;
    }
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
        count(&AgentStats::requests);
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
    for (Connection* c : expired) {
        if (!c->closing) {
            bool handshake = !c->session.established();
            sendFinalWords(c->fd, handshake ? "handshake not completed within " +
                                                  secondsText(options_.handshakeTimeout)
                                            : "closed after " + secondsText(options_.idleTimeout) +
                                                  " without a request");
        }
        count(&AgentStats::timedOut);
        close(*c);
    }
}

void Agent::Impl::close(Connection& c) {
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    connections_.erase(c.id);
    std::lock_guard<std::mutex> lock(statsMutex_);
    stats_.open = static_cast<uint32_t>(connections_.size());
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
