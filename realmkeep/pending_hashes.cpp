#include "pending_hashes.h"

#include <chrono>
#include <utility>

#include "bcrypt.h"

namespace realmkeep {
namespace {

std::vector<std::string> hashAll(const std::vector<std::string>& passwords,
                                 const PendingHashes::Hasher& hasher) {
    std::vector<std::string> hashes;
    hashes.reserve(passwords.size());
    if (hasher) {
        for (const auto& password : passwords) hashes.push_back(hasher(password));
    } else {
        bcrypt::BCrypt bcrypt;
        for (const auto& password : passwords) hashes.push_back(bcrypt.create(password));
    }
    return hashes;
}

}  // namespace

PendingHashes::PendingHashes(std::vector<std::string> passwords, Hasher hasher)
    // The default policy falls back to hashing in get() when no thread can be started.
    : future_(std::async([](const std::vector<std::string>& passwords,
                            const Hasher& hasher) { return hashAll(passwords, hasher); },
                         std::move(passwords), std::move(hasher))) {}

bool PendingHashes::ready() const {
    return done_ || future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

const std::vector<std::string>& PendingHashes::get() {
    if (!done_) {
        done_ = true;
        try {
            hashes_ = future_.get();
        } catch (...) {
            error_ = std::current_exception();
        }
    }
    if (error_) std::rethrow_exception(error_);
    return hashes_;
}

}  // namespace realmkeep
