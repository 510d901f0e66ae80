// The bcrypt hashes of one run, made on a second thread. Hashing is most of a run's processor
// time, and the run would otherwise spend it before any file work; made beside loading the file
// and writing and syncing the new one, it costs little more than the disk waits.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bcrypt.h"

namespace realmkeep {

class PendingHashes {
  public:
    using Hasher = std::function<std::string(const std::string& password)>;

    // Starts hashing `passwords` in their order with `hasher`, or without one with bcrypt (at
    // the default cost, or at `cost` in the second form). Where no thread can be had, the
    // hashes are made on the first call to get(). The passwords are wiped from memory once
    // hashed, or when this object ends if that comes first. Destruction waits for hashing
    // under way to end.
    explicit PendingHashes(std::vector<std::string> passwords, Hasher hasher = Hasher());
    PendingHashes(std::vector<std::string> passwords, int cost);
    ~PendingHashes();
    PendingHashes(const PendingHashes&) = delete;
    PendingHashes& operator=(const PendingHashes&) = delete;

    // Whether get() would return without waiting.
    bool ready() const;

    // Whether the hashing thread has begun while the caller kept working: it then has a
    // processor of its own. On a busy machine it may instead get one only once the caller
    // waits, and then nothing is won by doing other work before waiting for the hashes.
    bool runningAlongside() const;

    // The hashes, one per password in order; waits for them. Throws what hashing threw, on
    // every call.
    const std::vector<std::string>& get();

  private:
    PendingHashes(std::vector<std::string> passwords, Hasher hasher, int cost);
    void hashAll();
    void forgetPasswords() noexcept;

    std::vector<std::string> passwords_;
    const Hasher hasher_;
    const int cost_ = bcrypt::BCrypt::kDefaultCost;
    // Made here and only filled in by the hashing thread, which then needs no memory of its
    // own: a thread's first allocation would set up an arena for it before any hashing.
    std::vector<std::string> hashes_;
    std::exception_ptr error_;
    std::atomic<bool> begun_{false};
    std::atomic<bool> finished_{false};
    bool collected_ = false;
    std::thread thread_;
};

}  // namespace realmkeep
