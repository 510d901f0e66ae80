/*
 * Runs the life of the management port: it loads the keys, opens the socket, starts the I/O
 * thread, swaps in a new client list while running, and shuts everything down. Construction
 * settles the keys before it opens the socket, so a keyless component never listens beyond
 * loopback. A reload reads files on the caller's thread, then hands the finished list to the I/O
 * thread, which owns the connections and applies it in takeReload(). The two sides meet under
 * reloadMutex_.
 */
#include "agent.h"

#include <sodium.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "agent_impl.h"
#include "listen_socket.h"
#include "zlidentity/identity_file.h"

namespace com {
namespace zelto {
namespace agent {

using namespace management;

// The handler is captured by reference and must outlive this object. Unauthenticated connections
// may take half of maxConnections but at least one: 10 gives 5, and 1 gives 1 rather than 0.
Agent::Impl::Impl(const AgentOptions& options, ComponentHandler& handler)
    : options_(options),
      handler_(handler),
      readOnlyRequest_(
          [&handler](const std::string& type) { return handler.isReadOnlyRequest(type); }),
      gate_(options.handshakeBudget),
      maxUnauthenticated_(static_cast<std::size_t>(std::max(1, options.maxConnections / 2))),
      pool_(std::max(1, options.workerThreads)) {
    try {
        checkNumericAddress(options_.address);
        loadKeys();
        if (!keys_ && !isLoopbackAddress(options_.address))
            throw std::runtime_error(
                "refusing to listen on " + options_.address +
                " without a key: anyone who can reach that address could command the component;"
                " give a key file and a clients file, or listen on a loopback address");
        listenFd_ = openListenSocket(options_.address, options_.port);
        port_ = boundPort(listenFd_);
        epollFd_ = epoll_create1(EPOLL_CLOEXEC);
        wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (epollFd_ < 0 || wakeFd_ < 0)
            throw std::runtime_error(std::string("cannot start the management port: ") +
                                     strerror(errno));
        watch(wakeFd_, kWakeTag, EPOLLIN);
        watch(listenFd_, kListenerTag, EPOLLIN);
        listenWatched_ = true;
        // Started last, because loop() needs the descriptors and keys set above, and a throw after
        // this point would destroy a joinable std::thread, which terminates the process.
        ioThread_ = std::thread([this] { loop(); });
    } catch (...) {
        // The destructor does not run when a constructor throws, so what stop() would release is
        // released here.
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

// Having neither a key nor a clients file is valid and leaves keys_ null; having just one of them
// throws. The certificate and revocation checks come before that early return, or those options
// would be silently ignored on a keyless component.
void Agent::Impl::loadKeys() {
    if (options_.keyFile.empty() && !options_.certificateFile.empty())
        throw std::runtime_error("the certificate file " + options_.certificateFile +
                                 " needs a key file: it certifies the component's key");
    if (options_.keyFile.empty() && !options_.revocationFile.empty())
        throw std::runtime_error("the revocation file " + options_.revocationFile +
                                 " needs a key file and a clients file: without them the "
                                 "component trusts no authority");
    if (options_.keyFile.empty() && options_.clientsFile.empty()) return;
    if (options_.clientsFile.empty())
        throw std::runtime_error("the key file " + options_.keyFile +
                                 " needs a clients file: without one the component would accept "
                                 "no client");
    if (options_.keyFile.empty())
        throw std::runtime_error("the clients file " + options_.clientsFile +
                                 " needs a key file: clients know the component by its key");
    IdentityKeyPair pair = readPrivateKeyFile(options_.keyFile);
    // The one copy of the private key kept is the shared keys' own, wiped with them.
    struct Wipe {
        IdentityKeyPair& pair;
        // Runs on a throw from the steps below too. sodium_memzero is used because a compiler may
        // drop a plain memset of memory about to go out of scope.
        ~Wipe() { sodium_memzero(pair.privateKey.data(), pair.privateKey.size()); }
    } wipe{pair};
    auto keys = std::make_shared<SessionKeys>(pair, readAcceptedClientsFile(options_.clientsFile),
                                              readOnlyRequest_);
    // Stays empty when no certificate is configured; reloadClients() passes an empty string to
    // loadTrust() in the same case.
    std::string certificate;
    if (!options_.certificateFile.empty()) {
        const CertificateText text = readCertificateFile(options_.certificateFile);
        if (text.certificate.kind != CertificateKind::kComponent ||
            text.certificate.key != pair.publicKey)
            throw std::runtime_error("the certificate file " + options_.certificateFile +
                                     " does not certify this component's key " +
                                     fingerprint(pair.publicKey) +
                                     ": sign its .pub file with zlkey --sign-component");
        certificate = text.binary;
    }
    keys->setTrust(loadTrust(certificate));
    auditLists(*keys);
    keys_ = keys;
    publicKey_ = pair.publicKey;
    // The base for the next reload, read under reloadMutex_, whereas keys_ is replaced by the I/O
    // thread without that lock. No lock is needed here, as that thread has not started.
    latestKeys_ = keys_;
    keyed_ = true;
}

// Called on the I/O thread and on whichever thread calls reloadClients(), so the callback must
// cope with both.
void Agent::Impl::audit(const std::string& line) {
    if (options_.audit) options_.audit(auditSafe(line));
}

void Agent::Impl::auditRefusedHandshake(const Connection& c, Clock::time_point now,
                                        const std::string& text) {
    for (const std::string& line :
         refusalLog_.take("audit: handshake refused from " + c.peer + ": " + text, now))
        audit(line);
}

bool Agent::Impl::reloadClients() {
    if (!keyed_) return false;
    // Held for the whole call, so that two reloads cannot overtake each other and leave the older
    // list in force. reloadMutex_ is taken only briefly, which keeps file reading from blocking
    // the I/O thread.
    std::lock_guard<std::mutex> oneAtATime(reloadCallMutex_);
    std::shared_ptr<const SessionKeys> previous;
    {
        std::lock_guard<std::mutex> lock(reloadMutex_);
        previous = latestKeys_;
    }
    std::shared_ptr<const SessionKeys> fresh;
    try {
        // The component's key and certificate are carried over from memory; their files are not
        // read again, so changing them takes a new agent.
        auto keys = std::make_shared<SessionKeys>(previous->componentKey,
                                                  readAcceptedClientsFile(options_.clientsFile),
                                                  readOnlyRequest_);
        keys->setTrust(
            loadTrust(previous->trust ? previous->trust->componentCertificate : std::string()));
        fresh = keys;
    } catch (const std::exception& e) {
        audit("audit: clients file " + options_.clientsFile +
              " not reloaded, keeping the previous " +
              std::to_string(previous->clients.clients.size()) + " clients: " + e.what());
        return false;
    }
    // Written before the handover, so this line precedes those revoke() writes for the clients it
    // drops.
    audit("audit: clients file " + options_.clientsFile +
          " reloaded: " + std::to_string(fresh->clients.clients.size()) + " clients");
    auditLists(*fresh);
    putInForce(fresh);
    return true;
}

// On the I/O thread: the list reloadClients() handed over, put in force.
void Agent::Impl::takeReload() {
    std::shared_ptr<const SessionKeys> fresh;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(reloadMutex_);
        if (pendingKeys_.generation == appliedGeneration_) return;
        fresh = std::move(pendingKeys_.keys);
        generation = pendingKeys_.generation;
    }
    keys_ = fresh;
    // Copied first because revoke() can close a connection, and removing it from connections_
    // would invalidate an iterator over the map.
    std::vector<Connection*> all;
    for (auto& entry : connections_) all.push_back(entry.second.get());
    for (Connection* c : all) {
        if (!c->session.established()) {
            // Its hello, still to come, is checked against the new list.
            c->session.setKeys(fresh);
            continue;
        }
        const ClientIdentity& client = c->session.client();
        if (!client.keyed) continue;
        const AcceptedClient* entry = fresh->clients.find(client.key);
        // A listed key wins even for a client that came in by certificate. Its open connection
        // takes on the new entry without reconnecting.
        if (entry != nullptr) {
            c->session.updateClient(*entry);
        } else if (client.certified) {
            // Absence from the list is normal for a certified client, so it is dropped only when
            // dismissalOf() finds a reason.
            if (const auto dismissal = dismissalOf(client, fresh->clients, *fresh->trust))
                revoke(*c, *dismissal);
        } else {
            revoke(*c, {"closed: key removed from the clients file",
                        "closed: the client's key was removed from the component's clients file"});
        }
    }
    {
        std::lock_guard<std::mutex> lock(reloadMutex_);
        // Advanced only after every connection was handled, so whoever sees the new generation
        // knows the list is applied. Setting it under the lock keeps a waiter from missing the
        // notification.
        appliedGeneration_ = generation;
    }
    reloadDone_.notify_all();
}

// Ends at once the connection of a client no longer admitted (its key taken off the list, its
// certificate revoked): an operation under way finishes on its worker, and its answer is
// dropped.
void Agent::Impl::revoke(Connection& c, const Dismissal& dismissal) {
    audit("audit: " + auditClient(c.session.client(), c.peer, false) + ": " + dismissal.audited);
    if (c.session.state() == Session::State::kClosing) {
        close(c);
        return;
    }
    retire(c, dismissal.told);
}

// A second caller waits on the mutex, then returns with the work done. It must not be called on
// the I/O thread, which cannot join itself.
void Agent::Impl::stop() {
    std::lock_guard<std::mutex> lock(stopMutex_);
    if (stopped_) return;
    stopped_ = true;
    stopRequested_ = true;
    uint64_t one = 1;
    // An eventfd takes exactly eight bytes. A full counter makes the write fail, but then the
    // descriptor is already readable and wakes the loop anyway.
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
    if (ioThread_.joinable()) ioThread_.join();
    {
        std::lock_guard<std::mutex> lock(reloadMutex_);
        // Tells a reload waiting on reloadDone_ that no thread is left to apply its list.
        ioEnded_ = true;
    }
    reloadDone_.notify_all();
    pool_.stop();
    // Closed only after the join, since loop() uses these descriptors and a closed number can be
    // reused at once by another open.
    if (listenFd_ >= 0) ::close(listenFd_);
    ::close(epollFd_);
    ::close(wakeFd_);
    listenFd_ = epollFd_ = wakeFd_ = -1;
}

void Agent::Impl::count(std::atomic<uint64_t> Counters::*field) {
    (counters_.*field).fetch_add(1, std::memory_order_relaxed);
}

// Copies the sizes into atomics, so that other threads can read them without touching
// connections_.
void Agent::Impl::publishCounts() {
    counters_.open.store(static_cast<uint32_t>(connections_.size()), std::memory_order_relaxed);
    counters_.unauthenticated.store(static_cast<uint32_t>(unauthenticated_),
                                    std::memory_order_relaxed);
}

Agent::Agent(const AgentOptions& options, ComponentHandler& handler)
    : impl_(std::make_unique<Impl>(options, handler)) {}

// Defaulted here because unique_ptr needs the complete Impl to delete it; Impl's destructor then
// calls stop().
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
bool Agent::keyed() const {
    return impl_->keyed();
}
// Set only when keys were loaded, so check keyed() first.
IdentityKey Agent::publicKey() const {
    return impl_->publicKey();
}
bool Agent::reloadClients() {
    return impl_->reloadClients();
}

}  // namespace agent
}  // namespace zelto
}  // namespace com
