#include "pending_hashes.h"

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

}  // namespace

PendingHashes::PendingHashes(std::vector<std::string> passwords, Hasher hasher)
    : hashes_(passwords.size(), std::string(bcrypt::BCrypt::kHashLength, '\0')),
      // The default policy falls back to hashing in get() when no thread can be started.
      future_(std::async([this](const std::vector<std::string>& passwords,
                                const Hasher& hasher) { hashAll(passwords, hasher, hashes_); },
                         std::move(passwords), std::move(hasher))) {}

bool PendingHashes::ready() const {
    return done_ || future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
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
