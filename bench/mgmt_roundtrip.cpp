// Management round trips over loopback, measured against redis-server's PING the same way in
// the same run (run by bench/mgmt_roundtrip.sh, which starts both servers):
//   * one query on a held connection (libzlclient getName) vs one PING on a held connection;
//     and the component alone: the same query as a ready-made frame from a client as bare as
//     the PING's, so that the two shares of the round trip (client library, component) show;
//   * connect + query + disconnect vs a bare TCP connect + close to the same port, and vs
//     connect + PING + close to redis-server;
//   * where the cycle's floor lies: our connection has two round trips (the handshake, then
//     the query), so it is also set against connect + two PINGs + close, and redis-server's
//     own cycle against a bare connect + close to its port;
//   * the component's resident memory before and after 10,000 connect/query/disconnect cycles.
// Each figure is the median of several interleaved rounds, so that load elsewhere on the shared
// machine hits ours and the peer alike.
//
// Where client and server run decides much of a loopback round trip: on the same CPU the
// wakeup is a switch, on another one it takes an interrupt, and on this virtual machine the two
// differ by a third. Left to the scheduler, one server may get the cheaper placement for a
// whole run and the other not, which moved the held ratio between 0.98 and 1.15 from run to
// run. So with two CPUs or more the held round trips are measured in both placements, the
// same for both servers: all their threads on one CPU, the client first on that CPU, then on
// another. Each placement has its row; the held figures are the geometric mean of the two, so
// that both placements weigh alike.
//
//   mgmt_roundtrip <zlsample port> <redis port> <zlsample pid> <redis pid>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zlclient.h"
#include "zlwire/codec.h"
#include "zlwire/messages.h"

namespace gc = com::zelto::generic_component;
namespace mgmt = com::zelto::management;
using Clock = std::chrono::steady_clock;

namespace {

int rawConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// One PING in RESP and its "+PONG\r\n".
void redisPing(int fd) {
    static const char kPing[] = "*1\r\n$4\r\nPING\r\n";
    if (::send(fd, kPing, sizeof kPing - 1, MSG_NOSIGNAL) != sizeof kPing - 1) {
        throw std::runtime_error("redis send failed");
    }
    char reply[16];
    std::size_t got = 0;
    while (got < 7) {
        const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
        if (n <= 0) throw std::runtime_error("redis closed");
        got += static_cast<std::size_t>(n);
    }
    if (std::memcmp(reply, "+PONG\r\n", 7) != 0) throw std::runtime_error("redis: not PONG");
}

// A held connection past a plain hello, for a ready-made request frame: the component's part
// of the round trip with as little client as the PING's.
class BareConnection {
  public:
    explicit BareConnection(int port) : fd_(rawConnect(port)) {
        send(mgmt::encodeFrame(mgmt::makeHello(mgmt::Hello{{mgmt::kProtocolVersion}, {}})));
        if (next().find("\"welcome\"") == std::string::npos) throw std::runtime_error("no welcome");
    }
    ~BareConnection() { ::close(fd_); }
    BareConnection(const BareConnection&) = delete;
    BareConnection& operator=(const BareConnection&) = delete;

    // One getName (the id need not change: the component only answers it).
    void getName() {
        static const std::string kRequest = mgmt::encodeFrame(mgmt::makeRequest(1, "getName"));
        send(kRequest);
        if (next().find("\"ok\":true") == std::string::npos) {
            throw std::runtime_error("getName failed");
        }
    }

  private:
    void send(const std::string& frame) {
        if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(frame.size())) {
            throw std::runtime_error("send to the component failed");
        }
    }
    // The next frame's payload, unparsed.
    const std::string& next() {
        while (decoder_.nextPayload(payload_) == mgmt::FrameDecoder::Status::kNeedMore) {
            char buffer[512];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) throw std::runtime_error("the component closed");
            decoder_.feed(buffer, static_cast<std::size_t>(n));
        }
        if (decoder_.failed()) throw std::runtime_error("bad frame: " + decoder_.error());
        return payload_;
    }

    int fd_;
    mgmt::FrameDecoder decoder_;
    std::string payload_;
};

gc::GenericComponentManagement* mgmtConnect(int port) {
    return gc::connectToGenericComponentWithTimeout("127.0.0.1", static_cast<unsigned short>(port),
                                                    5000);
}

// Nanoseconds per operation of `iterations` runs of `op`.
double timePer(int iterations, const std::function<void()>& op) {
    const auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) op();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long rssKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Sets the CPUs every thread of process `pid` may run on (0: this thread). False when the
// system refused it.
bool setCpus(int pid, const cpu_set_t& cpus) {
    if (pid == 0) return sched_setaffinity(0, sizeof cpus, &cpus) == 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(dir.c_str());
    if (tasks == nullptr) return false;
    bool all = true;
    while (const dirent* e = ::readdir(tasks)) {
        const int tid = std::atoi(e->d_name);
        if (tid > 0) all = sched_setaffinity(tid, sizeof cpus, &cpus) == 0 && all;
    }
    ::closedir(tasks);
    return all;
}

cpu_set_t oneCpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return set;
}

void result(const char* name, double ours, double peer, const char* unit, const char* peerName) {
    std::printf("RESULT %s %.2f %.2f %.3f %s %s\n", name, ours, peer, ours / peer, unit, peerName);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr,
                     "usage: mgmt_roundtrip <zlsample port> <redis port> <zlsample pid> "
                     "<redis pid>\n");
        return 2;
    }
    const int samplePort = std::atoi(argv[1]);
    const int redisPort = std::atoi(argv[2]);
    const int samplePid = std::atoi(argv[3]);
    const int redisPid = std::atoi(argv[4]);
    const int rounds = 7;
    const int heldRounds = 62;  // split evenly between the two placements
    const int queries = 1000;
    const int cycles = 300;
    try {
        gc::GenericComponentManagement* held = mgmtConnect(samplePort);
        const int redisHeld = rawConnect(redisPort);
        BareConnection bareHeld(samplePort);
        std::vector<double> oursCycle, bare, redisCycle, redisTwoCycle, redisBare;
        // The held round trips first, on their own: a round trip measured right after a burst of
        // connects and closes is slower, whichever server it goes to (the kernel is still
        // retiring the closed connections), so they are not interleaved with the cycles. Within
        // a round the three take turns in an order that rotates, so that none is always first.
        struct Held {
            std::vector<double> ours, raw, redis;
        };
        const auto measureHeld = [&](int heldRounds) {
            Held h;
            const std::vector<std::function<void()>> held3 = {
                [&] { h.ours.push_back(timePer(queries, [&] { held->getName(); })); },
                [&] { h.raw.push_back(timePer(queries, [&] { bareHeld.getName(); })); },
                [&] { h.redis.push_back(timePer(queries, [&] { redisPing(redisHeld); })); },
            };
            for (int i = 0; i < queries; ++i) {  // warm-up, not counted
                held->getName();
                bareHeld.getName();
                redisPing(redisHeld);
            }
            for (int r = 0; r < heldRounds; ++r) {
                for (std::size_t k = 0; k < held3.size(); ++k) held3[(r + k) % held3.size()]();
            }
            return h;
        };
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        std::vector<int> cpus;
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
            }
        }
        const cpu_set_t serverCpu = oneCpu(cpus.empty() ? 0 : cpus[0]);
        const bool placed = cpus.size() >= 2 && setCpus(samplePid, serverCpu) &&
                            setCpus(redisPid, serverCpu) && setCpus(0, serverCpu);
        if (placed) {
            const Held same = measureHeld(heldRounds / 2);
            setCpus(0, oneCpu(cpus[1]));
            const Held cross = measureHeld(heldRounds / 2);
            // Everything may run anywhere again for the cycles.
            setCpus(samplePid, allowed);
            setCpus(redisPid, allowed);
            setCpus(0, allowed);
            const auto both = [](const std::vector<double>& a, const std::vector<double>& b) {
                return std::sqrt(median(a) * median(b)) / 1000;
            };
            result("mgmt-roundtrip-held", both(same.ours, cross.ours),
                   both(same.redis, cross.redis), "us",
                   "redis-server PING on a held connection (both placements)");
            std::printf("TARGET mgmt-roundtrip-held 1.0\n");
            result("mgmt-roundtrip-held-component", both(same.raw, cross.raw),
                   both(same.redis, cross.redis), "us",
                   "redis-server PING on a held connection, both from a bare client (both "
                   "placements)");
            result("mgmt-roundtrip-held-same-cpu", median(same.ours) / 1000,
                   median(same.redis) / 1000, "us",
                   "redis-server PING on a held connection, client and server on one CPU");
            result("mgmt-roundtrip-held-cross-cpu", median(cross.ours) / 1000,
                   median(cross.redis) / 1000, "us",
                   "redis-server PING on a held connection, client and server on two CPUs");
        } else {
            // One CPU, or placement refused: as the scheduler places them.
            setCpus(samplePid, allowed);
            setCpus(redisPid, allowed);
            setCpus(0, allowed);
            const Held h = measureHeld(heldRounds);
            result("mgmt-roundtrip-held", median(h.ours) / 1000, median(h.redis) / 1000, "us",
                   "redis-server PING on a held connection");
            std::printf("TARGET mgmt-roundtrip-held 1.0\n");
            result("mgmt-roundtrip-held-component", median(h.raw) / 1000, median(h.redis) / 1000,
                   "us", "redis-server PING on a held connection, both from a bare client");
        }
        for (int r = 0; r < rounds; ++r) {
            oursCycle.push_back(timePer(cycles, [&] {
                gc::GenericComponentManagement* m = mgmtConnect(samplePort);
                m->getName();
                gc::disconnectFromGenericComponent(m);
            }));
            bare.push_back(timePer(cycles, [&] { ::close(rawConnect(samplePort)); }));
            redisCycle.push_back(timePer(cycles, [&] {
                const int fd = rawConnect(redisPort);
                redisPing(fd);
                ::close(fd);
            }));
            redisTwoCycle.push_back(timePer(cycles, [&] {
                const int fd = rawConnect(redisPort);
                redisPing(fd);
                redisPing(fd);
                ::close(fd);
            }));
            redisBare.push_back(timePer(cycles, [&] { ::close(rawConnect(redisPort)); }));
        }
        gc::disconnectFromGenericComponent(held);
        ::close(redisHeld);
        result("mgmt-cycle-vs-tcp", median(oursCycle) / 1000, median(bare) / 1000, "us",
               "bare TCP connect + close to the same port");
        std::printf("TARGET mgmt-cycle-vs-tcp 1.5\n");
        result("mgmt-cycle-vs-redis", median(oursCycle) / 1000, median(redisCycle) / 1000, "us",
               "redis-server connect + PING + close");
        // The target of a single call costing one round trip, as redis-server's does; the
        // report says when the connection's extra round trip for the handshake misses it.
        std::printf("TARGET mgmt-cycle-vs-redis 1.0\n");
        result("mgmt-cycle-vs-redis-2-pings", median(oursCycle) / 1000,
               median(redisTwoCycle) / 1000, "us",
               "redis-server connect + 2 PINGs + close (as many round trips as our cycle)");
        result("redis-cycle-vs-tcp", median(redisCycle) / 1000, median(redisBare) / 1000, "us",
               "bare TCP connect + close to redis-server (the peer's own cycle)");

        // The agent's memory over 10,000 cycles, after a warm-up that lets its pools settle.
        for (int i = 0; i < 500; ++i) {
            gc::disconnectFromGenericComponent(mgmtConnect(samplePort));
        }
        const long before = rssKiB(samplePid);
        for (int i = 0; i < 10000; ++i) {
            gc::GenericComponentManagement* m = mgmtConnect(samplePort);
            m->getName();
            gc::disconnectFromGenericComponent(m);
        }
        const long after = rssKiB(samplePid);
        result("mgmt-agent-rss-10k-cycles", static_cast<double>(after), static_cast<double>(before),
               "KiB", "the same zlsample before the 10,000 cycles");
        std::printf("TARGET mgmt-agent-rss-10k-cycles 1.1\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mgmt_roundtrip: %s\n", e.what());
        return 1;
    }
    return 0;
}
