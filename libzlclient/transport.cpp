#include "transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

namespace com {
namespace zelto {
namespace management {

namespace {

// The addresses to try, in order: `head`, then `more`.
struct AddressList {
    addrinfo* head = nullptr;
    addrinfo* more = nullptr;
    ~AddressList() {
        if (head != nullptr) freeaddrinfo(head);
        if (more != nullptr) freeaddrinfo(more);
    }
};

// "localhost" (any case, with or without the root's trailing dot) names this host's loopback,
// whatever the name service says: no resolver is asked, which saves a lookup thread, reads of the
// hosts files and name service attempts on every run against a local component. IPv4 comes
// first, as components listen there unless told otherwise; IPv6 follows.
bool isLocalhost(const std::string& host) {
    static const char kName[] = "localhost";
    const std::size_t n = sizeof kName - 1;
    if (host.size() != n && !(host.size() == n + 1 && host[n] == '.')) return false;
    return ::strncasecmp(host.c_str(), kName, n) == 0;
}

// A name lookup running in glibc's resolver thread, so that it can be abandoned at a deadline.
// It must outlive the lookup: when the resolver cannot be cancelled it is deliberately leaked,
// as the resolver thread still writes into it.
struct AsyncLookup {
    std::string host;
    std::string service;
    addrinfo hints{};
    gaicb request{};
};

[[noreturn]] void resolveFailed(const std::string& host, int status) {
    throw ConnectFailure("cannot resolve host name \"" + host + "\": " + gai_strerror(status));
}

[[noreturn]] void connectTimedOut(const std::string& endpoint, const Deadline& deadline) {
    throw ConnectFailure("timed out after " + secondsText(deadline.limitMs()) + " connecting to " +
                         endpoint);
}

void resolveWithin(const std::string& host, const std::string& service, const addrinfo& hints,
                   const Deadline& deadline, const std::string& endpoint, AddressList& out) {
    auto lookup = std::make_unique<AsyncLookup>();
    lookup->host = host;
    lookup->service = service;
    lookup->hints = hints;
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_service = lookup->service.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb* requests[1] = {&lookup->request};
    const int started = getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr);
    if (started != 0) resolveFailed(host, started);
    for (;;) {
        const int status = gai_error(&lookup->request);
        if (status != EAI_INPROGRESS) {
            if (status != 0) resolveFailed(host, status);
            out.head = lookup->request.ar_result;
            return;
        }
        const int ms = deadline.pollTimeout();
        if (ms == 0) break;
        timespec wait{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
        gai_suspend(requests, 1, &wait);
    }
    const int cancelled = gai_cancel(&lookup->request);
    if (cancelled == EAI_ALLDONE && lookup->request.ar_result != nullptr) {
        freeaddrinfo(lookup->request.ar_result);
    } else if (cancelled == EAI_NOTCANCELED) {
        // Left allocated: still in use by the resolver thread; see AsyncLookup.
        lookup.release();  // NOLINT(bugprone-unused-return-value): leaked on purpose, as above
    }
    connectTimedOut(endpoint, deadline);
}

void resolve(const std::string& host, uint16_t port, const Deadline& deadline,
             const std::string& endpoint, AddressList& out) {
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // An address literal needs no resolver; only names pay for a lookup.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    const int numeric = getaddrinfo(host.c_str(), service.c_str(), &hints, &out.head);
    if (numeric == 0) return;
    if (numeric != EAI_NONAME) resolveFailed(host, numeric);
    if (isLocalhost(host)) {
        const int v4 = getaddrinfo("127.0.0.1", service.c_str(), &hints, &out.head);
        if (v4 != 0) resolveFailed(host, v4);
        if (getaddrinfo("::1", service.c_str(), &hints, &out.more) != 0) out.more = nullptr;
        return;
    }
    hints.ai_flags = AI_NUMERICSERV;
    if (!deadline.limited()) {
        const int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &out.head);
        if (status != 0) resolveFailed(host, status);
        return;
    }
    resolveWithin(host, service, hints, deadline, endpoint, out);
}

// Waits until `fd` is ready for `events`. False when the deadline passed first.
bool waitFor(int fd, short events, const Deadline& deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, deadline.pollTimeout());
        if (ready > 0) return true;
        if (ready == 0) {
            if (deadline.expired()) return false;
            continue;
        }
        if (errno != EINTR) return true;  // let the following call report the error
        if (deadline.expired()) return false;
    }
}

// Sets a socket's send or receive wait (SO_SNDTIMEO / SO_RCVTIMEO) to `ms`; 0: no limit. False
// when the system refused it: the caller then waits in poll, as an unbounded wait must never be.
bool setWaitLimit(int fd, int option, int ms) {
    timeval limit{};
    limit.tv_sec = ms / 1000;
    limit.tv_usec = static_cast<decltype(limit.tv_usec)>(ms % 1000) * 1000;
    return ::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) == 0;
}

// Connects one socket to one address. Returns the socket, or -1 with `error` set.
//
// The socket stays blocking: a blocking connect bounded by SO_SNDTIMEO needs no poll and no
// SO_ERROR query afterwards, and Channel waits for answers in recv itself (see there).
int connectOne(const addrinfo& address, const Deadline& deadline, const std::string& endpoint,
               int& error) {
    const int fd =
        ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    bool nonBlocking = false;
    if (deadline.limited()) {
        const int ms = deadline.pollTimeout();
        if (ms == 0) {
            ::close(fd);
            connectTimedOut(endpoint, deadline);
        }
        // Without the limit, a non-blocking connect and poll bound the wait instead.
        if (!setWaitLimit(fd, SO_SNDTIMEO, ms)) nonBlocking = ::fcntl(fd, F_SETFL, O_NONBLOCK) == 0;
    }
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        // EINPROGRESS: the send limit ran out (or, non-blocking, the attempt is under way);
        // EINTR: a signal came. Either way the attempt goes on in the background; what is left
        // of the deadline decides.
        if (errno != EINPROGRESS && errno != EINTR) {
            error = errno;
            ::close(fd);
            return -1;
        }
        if (!waitFor(fd, POLLOUT, deadline)) {
            ::close(fd);
            connectTimedOut(endpoint, deadline);
        }
        int soError = 0;
        socklen_t length = sizeof soError;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) soError = errno;
        if (soError != 0) {
            error = soError;
            ::close(fd);
            return -1;
        }
    }
    if (nonBlocking) ::fcntl(fd, F_SETFL, 0);
    // Requests and answers are single small frames: send each at once.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

}  // namespace

std::string endpointText(const std::string& host, uint16_t port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

int connectSocket(const std::string& host, uint16_t port, const Deadline& deadline) {
    const std::string endpoint = endpointText(host, port);
    AddressList addresses;
    resolve(host, port, deadline, endpoint, addresses);
    bool refused = false;
    int lastError = 0;
    for (const addrinfo* list : {addresses.head, addresses.more}) {
        for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
            if (deadline.expired()) connectTimedOut(endpoint, deadline);
            int error = 0;
            const int fd = connectOne(*a, deadline, endpoint, error);
            if (fd >= 0) return fd;
            refused = refused || error == ECONNREFUSED;
            lastError = error;
        }
    }
    if (refused) throw ConnectFailure("connection refused by " + endpoint);
    if (lastError == 0) throw ConnectFailure("no address found for " + endpoint);
    throw ConnectFailure("cannot connect to " + endpoint + ": " + std::strerror(lastError));
}

Channel::~Channel() {
    close();
}

void Channel::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Channel::write(const std::string& bytes, const Deadline& deadline,
                    const std::string& timeoutText, bool more) {
    if (fd_ < 0) return false;
    // MSG_DONTWAIT: the socket blocks (for recv), but a full send buffer must not hold us past
    // the deadline.
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, flags);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitFor(fd_, POLLOUT, deadline)) {
                throw GenericComponentManagementException(timeoutText);
            }
            continue;
        }
        if (errno == EPIPE || errno == ECONNRESET) return false;
        throw GenericComponentManagementException("cannot send to " + endpoint_ + ": " +
                                                  std::strerror(errno));
    }
    return true;
}

// Waits in recv itself, bounded by SO_RCVTIMEO, rather than in poll and then recv: one system
// call per answer instead of two, which is a good part of a round trip on loopback. The limit
// set before is kept while it is close to the time left, so that a connection's usual requests
// (each with the same response limit, started a few microseconds or milliseconds apart) need no
// setsockopt after the first. Close means: it ends at most kReceiveWaitLateMs after the deadline,
// or at most kReceiveWaitEarlyMs before it, in which case recv reports EAGAIN and read() goes
// round once more with the time then left.
bool Channel::limitReceiveWait(int ms) {
    constexpr int kReceiveWaitLateMs = 5;
    constexpr int kReceiveWaitEarlyMs = 1000;
    const int set = receiveWaitMs_;
    if (set == ms) return true;
    if (set > 0 && ms > 0 && set <= ms + kReceiveWaitLateMs && set + kReceiveWaitEarlyMs >= ms) {
        return true;
    }
    if (!setWaitLimit(fd_, SO_RCVTIMEO, ms < 0 ? 0 : ms)) return false;
    receiveWaitMs_ = ms;
    return true;
}

std::size_t Channel::read(char* buffer, std::size_t size, const Deadline& deadline,
                          const std::string& timeoutText, int firstWaitMs) {
    if (fd_ < 0) return 0;
    for (int known = firstWaitMs;; known = kTimeLeftUnknown) {
        const int ms = known != kTimeLeftUnknown ? known : deadline.pollTimeout();
        if (ms == 0) throw GenericComponentManagementException(timeoutText);
        if (!limitReceiveWait(ms) && !waitFor(fd_, POLLIN, deadline)) {
            throw GenericComponentManagementException(timeoutText);
        }
        const ssize_t n = ::recv(fd_, buffer, size, 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0 || errno == ECONNRESET) return 0;
        // EAGAIN: the wait limit ran out; the deadline check above decides whether that was
        // the whole time.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        throw GenericComponentManagementException("cannot read from " + endpoint_ + ": " +
                                                  std::strerror(errno));
    }
}

}  // namespace management
}  // namespace zelto
}  // namespace com
