// The flood of the handshake benchmark (handshake_flood.sh): CONNECTIONS connections to
// 127.0.0.1:PORT, each sending a genuine hello whose message 1 is made for the component's key
// from a key pair the component does not list, reading the answer, closing and connecting again,
// for SECONDS. Prints the number of hellos sent. The hello is made once, before the flood: the
// flooder spends its time on the component, not on its own X25519.
//
//   handshake_flood PORT COMPONENT_KEY_BASE64 CONNECTIONS SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zlwire/codec.h"
#include "zlwire/handshake.h"
#include "zlwire/key_text.h"
#include "zlwire/messages.h"

namespace mgmt = com::zelto::management;

namespace {

int openOne(int epollFd, uint16_t port, std::size_t slot) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    epoll_event e{};
    e.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    e.data.u64 = slot;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &e);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr,
                     "usage: handshake_flood PORT COMPONENT_KEY_BASE64 CONNECTIONS SECONDS\n");
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    mgmt::IdentityKey component;
    if (!mgmt::keyFromBase64(argv[2], component)) {
        std::fprintf(stderr, "handshake_flood: bad component key\n");
        return 2;
    }
    const std::size_t connections = static_cast<std::size_t>(std::atoi(argv[3]));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[4]));

    mgmt::Hello hello{{3, 4}, std::string()};
    mgmt::noise::Handshake own(
        mgmt::noise::Handshake::Role::kInitiator, mgmt::handshakePrologue(hello.versions),
        mgmt::noise::KeyPair::generate(), component, mgmt::noise::KeyPair::generate());
    own.writeMessage("", hello.noise);
    const std::string frame = mgmt::encodeFrame(mgmt::makeHello(hello));

    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds(connections, -1);
    std::vector<bool> sent(connections, false);
    for (std::size_t i = 0; i < connections; ++i) fds[i] = openOne(epollFd, port, i);
    uint64_t hellos = 0;
    epoll_event events[256];
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
        const int n = epoll_wait(epollFd, events, 256, 100);
        for (int i = 0; i < n; ++i) {
            const std::size_t slot = events[i].data.u64;
            const int fd = fds[slot];
            if (fd < 0) continue;
            bool done = (events[i].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0;
            if (!done && !sent[slot] && (events[i].events & EPOLLOUT)) {
                if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) > 0) {
                    sent[slot] = true;
                    ++hellos;
                    epoll_event e{};
                    e.events = EPOLLIN | EPOLLRDHUP;
                    e.data.u64 = slot;
                    epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &e);
                } else {
                    done = true;
                }
            }
            // Any answer (a refusal or a challenge) ends the attempt: the next hello needs a
            // connection of its own, as an attacker's would.
            if (!done && (events[i].events & EPOLLIN)) done = ::recv(fd, buf, sizeof buf, 0) >= 0;
            if (done) {
                ::close(fd);
                sent[slot] = false;
                fds[slot] = openOne(epollFd, port, slot);
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    std::printf("%llu\n", static_cast<unsigned long long>(hellos));
    return 0;
}
