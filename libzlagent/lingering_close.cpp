// Ending connections.
//
// A socket closed with unread input makes the kernel answer with a reset, which also
// destroys whatever the peer has not read yet: the error frame that says why. So a connection
// the agent ends while its peer may still be sending (an error, a time limit, its slot taken)
// is shut down for sending, and its input is read and discarded for a short while (kLingerTime)
// until the peer closes too.

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "agent_impl.h"

namespace com {
namespace zelto {
namespace agent {

namespace {

// How long the input of a connection the agent ended is still read and discarded, so that its
// last frame reaches the peer. A peer that reads the frame closes at once.
constexpr auto kLingerTime = std::chrono::seconds(1);
// Reads of kReadChunk discarded per wake-up of a lingering connection.
constexpr int kLingerReads = 4;

}  // namespace

void sendFinalWords(int fd, const std::string& frame) {
    ssize_t ignored = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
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
// last frame (see the top of this file). One with output still unsent is closed at once: its peer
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

}  // namespace agent
}  // namespace zelto
}  // namespace com
