#include "pending_hashes.h"

#include <time.h>

#include <chrono>
#include <utility>

#include "bcrypt.h"

namespace realmkeep {
namespace {

void hashAll(const std::vector<std::string>& passwords, const PendingHashes::Hasher& hasher,
             std::vector<std::string>& hashes) {
    if (hasher) {
        for (size_t i = 0; i < passwords.size(); ++i) hashes[i] = hasher(passwords[i]);
        return;
    }
    bcrypt::BCrypt bcrypt;
    // Within the room each string already has.
    for (size_t i = 0; i < passwords.size(); ++i) hashes[i].assign(bcrypt.make(passwords[i]));
}

std::chrono::nanoseconds cpuTime(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

PendingHashes::PendingHashes(std::vector<std::string> passwords, Hasher hasher)
    : hashes_(passwords.size(), std::string(bcrypt::BCrypt::kHashLength, '\0')),
      started_(std::chrono::steady_clock::now()),
      processCpuAtStart_(cpuTime(CLOCK_PROCESS_CPUTIME_ID)),
      threadCpuAtStart_(cpuTime(CLOCK_THREAD_CPUTIME_ID)),
      // The default policy falls back to hashing in get() when no thread can be started.
      future_(std::async([this](const std::vector<std::string>& passwords,
                                const Hasher& hasher) { hashAll(passwords, hasher, hashes_); },
                         std::move(passwords), std::move(hasher))) {}

bool PendingHashes::ready() const {
    return done_ || future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

bool PendingHashes::runningAlongside() const {
    const auto elapsed = std::chrono::steady_clock::now() - started_;
    // The process's processor time less this thread's is the hashing thread's.
    const auto hashing = (cpuTime(CLOCK_PROCESS_CPUTIME_ID) - processCpuAtStart_) -
                         (cpuTime(CLOCK_THREAD_CPUTIME_ID) - threadCpuAtStart_);
    return hashing * 2 >= elapsed;
}

const std::vector<std::string>& PendingHashes::get() {
    if (!done_) {
        done_ = true;
        try {
            future_.get();
        } catch (...) {
            error_ = std::current_exception();
        }
    }
    if (error_) std::rethrow_exception(error_);
    return hashes_;
}

}  // namespace realmkeep
