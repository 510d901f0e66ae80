// The agent's inside: the state its I/O thread keeps and the steps it takes. The steps are
// defined by concern, each in its own file:
//   agent.cpp            starting and stopping, the counters
//   io_loop.cpp          the epoll loop, reading, writing, the time limits
//   accept.cpp           taking new connections in
//   slot_policy.cpp      which connection gives up its slot when none is free
//   worker_handback.cpp  running requests (in place or on a worker) and taking the answers back
//   lingering_close.cpp  ending connections so that their last frame is read, not reset
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent.h"
#include "audit.h"
#include "connection.h"
#include "dispatcher.h"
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

constexpr uint64_t kListenerTag = 0;
constexpr uint64_t kWakeTag = 1;
constexpr uint64_t kFirstConnectionId = 2;
// Bytes read per wake-up of one connection, so that one busy peer cannot starve the others.
constexpr std::size_t kReadChunk = 16 * 1024;
// Newcomers taken per wake-up of a keyed agent, whose budget for handshakes may hold them back.
constexpr int kAcceptBurst = 8;
// The most answers given in place are gathered into before they are sent together.
constexpr std::size_t kGatherBytes = 16 * 1024;

// A connection the agent ended, read and discarded until its peer closes or its time is up
// (see lingering_close.cpp).
struct Lingering {
    int fd;
    Clock::time_point until;
};

// An operation's encoded answer on its way from a worker back to the I/O thread.
struct Answer {
    uint64_t connection;
    std::string frame;
    AnswerMode mode;
};

// The numeric address and port of a connection's peer, as audit lines show it ("[::1]:40022").
std::string peerAddress(int fd);

// A replaced list of accepted clients on its way from reloadClients() to the I/O thread.
struct PendingKeys {
    std::shared_ptr<const SessionKeys> keys;
    uint64_t generation = 0;
};

// Sends a short frame without waiting, to a peer about to be closed. Losing it is harmless.
void sendFinalWords(int fd, const std::string& frame);

class Agent::Impl {
  public:
    Impl(const AgentOptions& options, ComponentHandler& handler);
    ~Impl();
    void stop();
    uint16_t port() const { return port_; }
    bool keyed() const { return keyed_; }
    management::IdentityKey publicKey() const { return publicKey_; }
    bool reloadClients();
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
        now.challenged = gate_.challenged();
        now.shed = gate_.shed();
        return now;
    }

  private:
    // io_loop.cpp
    void loop();
    void beginDrain(Clock::time_point now);
    void onEvent(Connection& c, uint32_t events, Clock::time_point now);
    void readFrom(Connection& c, Clock::time_point now);
    void noteAuthentication(Connection& c);
    // Sends what `c` has to send, as far as the socket takes it. False when that closed `c`
    // (which is then freed).
    bool flush(Connection& c);
    void settle(Connection& c);
    // True when the next request of `c` is answered in place (settle may gather its answer).
    bool answersNextAtOnce(Connection& c);
    void setDeadline(Connection& c, Clock::time_point when);
    void sweep(Clock::time_point now);
    void watch(int fd, uint64_t tag, uint32_t events);
    bool setInterest(Connection& c, uint32_t events);
    int waitMs(Clock::time_point now) const;
    bool alive(uint64_t id) const { return connections_.count(id) != 0; }
    // accept.cpp
    // False when no connection was waiting (or none could be taken).
    bool acceptNext(Clock::time_point now);
    void admit(int fd, Clock::time_point now);
    void pauseAccepting(Clock::time_point now, Clock::duration pause);
    void resumeAccepting(Clock::time_point now);
    // slot_policy.cpp
    bool makeRoom(Clock::time_point now);
    // worker_handback.cpp
    bool dispatchNext(Connection& c);
    void takeAnswers(Clock::time_point now);
    void deliver(Connection& c, Answer& answer, Clock::time_point now);
    void answered(Connection& c, std::size_t start, AnswerMode mode, Clock::time_point now);
    // A monitor calling what needs admin: answered in place with the failure, audited.
    void refuseForRole(Connection& c, const management::Request& request, Clock::time_point now);
    // agent.cpp: the keys, the audit trail, reloads
    void loadKeys();
    void audit(const std::string& line);
    void auditRefusedHandshake(const Connection& c, Clock::time_point now, const std::string& text);
    void takeReload();
    void revoke(Connection& c, const Dismissal& dismissal);
    void putInForce(std::shared_ptr<const SessionKeys> fresh);
    // trust_ops.cpp: certificates and revocation lists
    std::shared_ptr<CertificateTrust> loadTrust(const std::string& certificate);
    void auditLists(const SessionKeys& keys);
    void answerTrustOperation(const management::Request& request, std::string& out,
                              std::string& failure);
    // lingering_close.cpp
    void finish(Connection& c);
    void close(Connection& c);
    void retire(Connection& c, const std::string& lastWords);
    int release(Connection& c);
    void linger(int fd, uint64_t tag, bool watched);
    void onLingerEvent(uint64_t tag, uint32_t events);
    void endLingering(uint64_t tag);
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
    ReadOnlyRequestTest readOnlyRequest_;
    // The keys new sessions start with: replaced by the I/O thread alone, on a reload. Null
    // without a key.
    std::shared_ptr<const SessionKeys> keys_;
    // Set at start, read from any thread.
    bool keyed_ = false;
    management::IdentityKey publicKey_{};
    RefusalLog refusalLog_;
    // What hellos of unauthenticated peers may cost; the I/O thread's alone.
    HandshakeGate gate_;
    // reloadClients(): one at a time; the list it last installed, its hand-over to the I/O
    // thread, and the wait for the I/O thread to have put it in force.
    std::mutex reloadCallMutex_;
    std::mutex reloadMutex_;
    std::condition_variable reloadDone_;
    std::shared_ptr<const SessionKeys> latestKeys_;
    PendingKeys pendingKeys_;
    uint64_t appliedGeneration_ = 0;
    bool ioEnded_ = false;
    int listenFd_ = -1;
    int epollFd_ = -1;
    int wakeFd_ = -1;
    uint16_t port_ = 0;
    bool listenWatched_ = false;
    Clock::time_point acceptPausedUntil_ = Clock::time_point::min();

    ConnectionTable connections_;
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

}  // namespace agent
}  // namespace zelto
}  // namespace com
