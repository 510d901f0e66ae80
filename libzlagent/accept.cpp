// Taking new connections in: one accept per readiness report, a pause when the process runs out
// of descriptors, and the first read of a newcomer's hello.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

#include "agent_impl.h"

namespace com {
namespace zelto {
namespace agent {

using namespace management;

namespace {

// Pause of accepting after the process ran out of descriptors: accepting again at once would
// spin on the still-readable listening socket.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

}  // namespace

std::string peerAddress(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "?:0";
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
}

void Agent::Impl::pauseAccepting(Clock::time_point now, Clock::duration pause) {
    if (epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr) == 0) listenWatched_ = false;
    acceptPausedUntil_ = now + pause;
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
bool Agent::Impl::acceptNext(Clock::time_point now) {
    int fd;
    do {
        fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED || errno == EPROTO));
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            pauseAccepting(now, kAcceptPause);
        return false;
    }
    if (!makeRoom(now)) {
        // The refusal is read, not lost to a reset: the peer's hello is discarded for a while.
        sendFinalWords(fd, encodeFrame(makeError("the component serves " +
                                                 std::to_string(options_.maxConnections) +
                                                 " management connections already; try again "
                                                 "later")));
        linger(fd, nextId_++, false);
        count(&Counters::refused);
        return true;
    }
    admit(fd, now);
    return true;
}

void Agent::Impl::admit(int fd, Clock::time_point now) {
    // TCP_NODELAY comes from the listening socket (see openListenSocket).
    uint64_t id = nextId_++;
    auto connection = std::make_unique<Connection>(fd, id, keys_, peerAddress(fd), now);
    Connection& c = *connection;
    // The budget is kept per address: the port is the peer's to change at will.
    if (keys_) c.session.setGate(&gate_, c.peer.substr(0, c.peer.rfind(':')));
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

}  // namespace agent
}  // namespace zelto
}  // namespace com
