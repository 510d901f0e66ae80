// The I/O thread's loop: waiting for events, reading requests into each connection's Session,
// writing answers, and the handshake and idle limits.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "agent_impl.h"

namespace com {
namespace zelto {
namespace agent {

namespace {

std::string secondsText(std::chrono::milliseconds ms) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(ms).count();
    return s > 0 ? std::to_string(s) + " s" : std::to_string(ms.count()) + " ms";
}

}  // namespace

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
                takeReload();
            } else {
                auto it = connections_.find(tag);
                // What peers not yet authenticated cost is paid from the handshake budget.
                const bool unauthenticated = it == connections_.end() || !it->second->authenticated;
                const HandshakeGate::Step step = gate_.beginStep();
                if (it != connections_.end())
                    onEvent(*it->second, events[i].events, now);
                else
                    onLingerEvent(tag, events[i].events);
                if (unauthenticated && keys_) gate_.endStep(step);
            }
        }
        // After the connections' own events: a hello that arrived with this batch is read
        // before a newcomer may want its connection's slot.
        if (acceptReady) {
            const HandshakeGate::Step step = gate_.beginStep();
            // While the budget decides, newcomers wait in the kernel's queue, and each wake-up
            // takes several of them: a wake-up for every one would cost more than the rest.
            const int burst = keys_ && gate_.enabled() ? kAcceptBurst : 1;
            for (int i = 0; i < burst && listenWatched_ && acceptNext(now); ++i) {
                if (keys_ && !gate_.mayAccept()) break;
            }
            if (keys_) gate_.endStep(step);
        }
        // A spent budget stops the newcomers in the kernel's queue: they cost nothing there,
        // and are taken in their order once it allows.
        if (keys_ && listenWatched_ && !draining_ && !gate_.mayAccept()) {
            const auto pause = std::clamp<Clock::duration>(
                gate_.acceptPause(), std::chrono::milliseconds(1), std::chrono::milliseconds(100));
            pauseAccepting(now, pause);
        }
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
    // The peer finished sending, but what it sent before may still wait unread behind the
    // requests being answered: those are read (one request at a time, as always) and answered
    // too, and only the end of the stream tells that nothing is left (readFrom). Closing at
    // this report would make the kernel reset the connection over the unread bytes, losing
    // the answers not yet read by the peer along with those requests.
    if (events & EPOLLRDHUP) c.peerShut = true;
    if (events & EPOLLIN) readFrom(c, now);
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
    // A refusal the peer may mend with one more hello is logged as any other.
    std::string again;
    if (c.session.takeAgainRefusal(again)) auditRefusedHandshake(c, now, again);
    if (after == Session::State::kClosing) {
        count(&Counters::protocolErrors);
        if (before != after && c.session.refusedHandshake())
            auditRefusedHandshake(c, now, c.session.failure());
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
    bool gathering;
    for (;;) {
        // Answers given in place to requests that came together leave in one write, up to
        // kGatherBytes, and the welcome with them: a client's whole batch (a keyed client's
        // first flight, or what a client without a key sent behind its hello) costs one send
        // and a single round trip. What is gathered is sent before a request that goes to a
        // worker starts, or before anything else.
        gathering = !c.out.empty() && c.out.size() < kGatherBytes && answersNextAtOnce(c);
        if (!c.out.empty() && !gathering && !flush(c)) return;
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
        if (c.closing || c.busy || !(flushed || gathering) || !dispatchNext(c)) break;
    }
    if (c.busy) c.deadline = kNever;
    // One request at a time: read again only when the last one is answered and sent, so that a
    // client cannot queue work or make us buffer answers it does not read.
    bool reading = !c.closing && !c.peerDone && !c.busy && flushed &&
                   c.session.queuedRequests() == 0 && c.session.state() != Session::State::kClosing;
    // The end of the sending direction is reported until it is read: once seen, it is not
    // asked for again.
    const bool peerEnded = c.peerDone || c.peerShut;
    uint32_t wanted = (reading ? EPOLLIN : 0u) | (c.closing || peerEnded ? 0u : EPOLLRDHUP) |
                      (flushed ? 0u : EPOLLOUT);
    setInterest(c, wanted);
}

bool Agent::Impl::answersNextAtOnce(Connection& c) {
    if (c.closing || c.busy) return false;
    const management::Request* next = c.session.peekRequest();
    return next != nullptr && handler_.answersAtOnce(next->op);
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

}  // namespace agent
}  // namespace zelto
}  // namespace com
