// Peers that try to wear a component's management port down, for the attack tests of zlsample
// with and without keys.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace zltest {

// Attackers: `connections` sockets to the port, each opened with `opening` and fed by `tick`
// every `periodMs`; one the component closes is opened again at once, so the pressure lasts
// for the whole test. Stops, and closes everything, on destruction.
class Attack {
  public:
    using Step = std::function<void(int fd)>;
    Attack(int port, int connections, int periodMs, const Step& opening, const Step& tick = nullptr)
        : fds_(static_cast<std::size_t>(connections), -1) {
        thread_ = std::thread([=] {
            while (!stop_) {
                for (int& fd : fds_) {
                    if (fd >= 0 && peerClosed(fd)) {
                        ::close(fd);
                        fd = -1;
                    }
                    if (fd < 0) {
                        fd = open(port);
                        if (fd >= 0 && opening) opening(fd);
                        if (fd >= 0) ++opened_;
                    } else if (tick) {
                        tick(fd);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
            }
        });
    }
    ~Attack() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    int opened() const { return opened_; }

    static void sendAll(int fd, const std::string& bytes) {
        ssize_t ignored = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
    }

  private:
    static int open(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }
    // Reads and drops whatever came; true when the component ended the connection.
    static bool peerClosed(int fd) {
        char buf[4096];
        for (int i = 0; i < 16; ++i) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) return true;
            if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        }
        return false;
    }

    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<int> opened_{0};
    std::thread thread_;
};

// The 4-byte big-endian length, then the payload: a frame as the port reads it.
inline std::string frameOf(const std::string& payload) {
    const auto n = static_cast<uint32_t>(payload.size());
    std::string frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16 & 0xff),
                         static_cast<char>(n >> 8 & 0xff), static_cast<char>(n & 0xff)};
    return frame + payload;
}

// A field of /proc/<pid>/status in kB, or -1.
inline long statusKb(pid_t pid, const std::string& field) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// What an attack may cost the resident memory of process `pid`, in kB: with `absolute`, at most
// 16 MiB at the highest, and back to within 1 MiB of `baseline` once the attackers are gone
// (allocator caches aside). Otherwise (under an emulator, whose own memory is measured) at most
// 8 MiB more than `baseline`, and back to within 4 MiB of it: the emulator keeps the code it
// translated, and on a loaded machine an attack's second round runs paths its first did not (a
// handshake budget spent, newcomers made to wait), about 2 MiB of translations more; a leak of
// what the attackers sent grows with every round and shows natively.
inline void expectAttackMemoryBounded(pid_t pid, long baseline, long highest, bool absolute) {
    if (absolute) {
        EXPECT_LT(highest, 16 * 1024) << "kB resident during the attack";
    } else {
        EXPECT_LT(highest - baseline, 8 * 1024) << "kB added during the attack";
    }
    const long kept = absolute ? 1024 : 4 * 1024;
    EXPECT_TRUE(eventually([&] { return statusKb(pid, "VmRSS") <= baseline + kept; }))
        << statusKb(pid, "VmRSS") << " kB, " << baseline << " kB before";
}

}  // namespace zltest
