#include "transport.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

namespace com {
namespace zelto {
namespace management {

namespace {

struct AddressList {
    addrinfo* head = nullptr;
    ~AddressList() {
        if (head != nullptr) freeaddrinfo(head);
    }
};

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
        lookup.release();  // still in use by the resolver thread; see AsyncLookup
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

// Connects one socket to one address. Returns the socket, or -1 with `error` set.
int connectOne(const addrinfo& address, const Deadline& deadline, const std::string& endpoint,
               int& error) {
    const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            address.ai_protocol);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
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
    for (const addrinfo* a = addresses.head; a != nullptr; a = a->ai_next) {
        if (deadline.expired()) connectTimedOut(endpoint, deadline);
        int error = 0;
        const int fd = connectOne(*a, deadline, endpoint, error);
        if (fd >= 0) return fd;
        refused = refused || error == ECONNREFUSED;
        lastError = error;
    }
    if (refused) throw ConnectFailure("connection refused by " + endpoint);
    if (lastError == 0) throw ConnectFailure("no address found for " + endpoint);
    throw ConnectFailure("cannot connect to " + endpoint + ": " + std::strerror(lastError));
}

Channel::~Channel() {
    ::close(fd_);
}

void Channel::send(const Json& message, const Deadline& deadline, const std::string& timeoutText) {
    std::string frame;
    if (!appendFrame(frame, message)) {
        throw GenericComponentManagementException("the request is larger than the " +
                                                  std::to_string(kMaxFrameBytes) +
                                                  "-byte limit of a message");
    }
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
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
        if (errno == EPIPE || errno == ECONNRESET) {
            throw GenericComponentManagementException("the component closed the connection");
        }
        throw GenericComponentManagementException("cannot send to " + endpoint_ + ": " +
                                                  std::strerror(errno));
    }
}

Json Channel::receive(const Deadline& deadline, const std::string& timeoutText) {
    Json message;
    for (;;) {
        switch (decoder_.next(message)) {
            case FrameDecoder::Status::kMessage:
                return message;
            case FrameDecoder::Status::kError:
                throw GenericComponentManagementException("bad message from the component at " +
                                                          endpoint_ + ": " + decoder_.error());
            case FrameDecoder::Status::kNeedMore:
                break;
        }
        if (!waitFor(fd_, POLLIN, deadline)) throw GenericComponentManagementException(timeoutText);
        char buffer[16384];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) {
            decoder_.feed(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0 || errno == ECONNRESET) {
            throw GenericComponentManagementException("the component closed the connection");
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        throw GenericComponentManagementException("cannot read from " + endpoint_ + ": " +
                                                  std::strerror(errno));
    }
}

}  // namespace management
}  // namespace zelto
}  // namespace com
