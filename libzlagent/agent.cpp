#include "agent.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "agent_impl.h"
#include "key_file.h"
#include "listen_socket.h"

namespace com {
namespace zelto {
namespace agent {

using namespace management;

Agent::Impl::Impl(const AgentOptions& options, ComponentHandler& handler)
    : options_(options),
      handler_(handler),
      maxUnauthenticated_(static_cast<std::size_t>(std::max(1, options.maxConnections / 2))),
      pool_(std::max(1, options.workerThreads)) {
    try {
        checkNumericAddress(options_.address);
        if (!options_.keyFile.empty()) key_ = management::readKeyFile(options_.keyFile);
        if (key_.empty() && !isLoopbackAddress(options_.address))
            throw std::runtime_error(
                "refusing to listen on " + options_.address +
                " without a key: anyone who can reach that address could command the component;"
                " give a key file or listen on a loopback address");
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
        ioThread_ = std::thread([this] { loop(); });
    } catch (...) {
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

void Agent::Impl::stop() {
    std::lock_guard<std::mutex> lock(stopMutex_);
    if (stopped_) return;
    stopped_ = true;
    stopRequested_ = true;
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
    if (ioThread_.joinable()) ioThread_.join();
    pool_.stop();
    if (listenFd_ >= 0) ::close(listenFd_);
    ::close(epollFd_);
    ::close(wakeFd_);
    listenFd_ = epollFd_ = wakeFd_ = -1;
}

void Agent::Impl::count(std::atomic<uint64_t> Counters::*field) {
    (counters_.*field).fetch_add(1, std::memory_order_relaxed);
}

void Agent::Impl::publishCounts() {
    counters_.open.store(static_cast<uint32_t>(connections_.size()), std::memory_order_relaxed);
    counters_.unauthenticated.store(static_cast<uint32_t>(unauthenticated_),
                                    std::memory_order_relaxed);
}

Agent::Agent(const AgentOptions& options, ComponentHandler& handler)
    : impl_(std::make_unique<Impl>(options, handler)) {}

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

}  // namespace agent
}  // namespace zelto
}  // namespace com
