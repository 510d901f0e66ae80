#include "pending_hashes.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <system_error>
#include <utility>

#include "bcrypt.h"
#include "wipe.h"

namespace realmkeep {
namespace {

// A new thread is queued on its creator's processor and may wait there for a millisecond or
// more (measured on a two-processor virtual machine) while the creator runs on, even with the
// other processor idle. Allowed every processor but the creator's, it starts on another one
// at once; it then allows itself `allowed` again.
bool keepOffThisProcessor(std::thread& thread, const cpu_set_t& allowed) {
    const int here = sched_getcpu();
    if (here < 0 || CPU_COUNT(&allowed) < 2 || !CPU_ISSET(here, &allowed)) return false;
    cpu_set_t others = allowed;
    CPU_CLR(here, &others);
    return pthread_setaffinity_np(thread.native_handle(), sizeof others, &others) == 0;
}

// Blocks every signal in the calling thread for its lifetime; a thread created meanwhile keeps
// them blocked for good. A signal sent to the process goes to a thread that does not block it,
// so the hashing thread, created so, leaves them all to the main thread. That one holds back
// SIGTERM, SIGINT and SIGHUP while it names and renames the temporary file; were one taken by
// the hashing thread instead, its handler could run between those steps and leave the file.
class AllSignalsBlocked {
  public:
    AllSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous_);
    }
    ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

  private:
    sigset_t previous_;
};

}  // namespace

PendingHashes::PendingHashes(std::vector<std::string> passwords, int cost)
    : PendingHashes(std::move(passwords), Hasher(), cost) {}

PendingHashes::PendingHashes(std::vector<std::string> passwords, Hasher hasher)
    : PendingHashes(std::move(passwords), std::move(hasher), bcrypt::BCrypt::kDefaultCost) {}

PendingHashes::PendingHashes(std::vector<std::string> passwords, Hasher hasher, int cost)
    : passwords_(std::move(passwords)),
      hasher_(std::move(hasher)),
      cost_(cost),
      hashes_(passwords_.size(), std::string(bcrypt::BCrypt::kHashLength, '\0')) {
    cpu_set_t allowed;
    const bool known = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    try {
        AllSignalsBlocked blocked;
        thread_ = std::thread([this, known, allowed] {
            if (known) sched_setaffinity(0, sizeof allowed, &allowed);
            hashAll();
        });
    } catch (const std::system_error&) {
        return;  // no thread: get() hashes
    }
    if (known) keepOffThisProcessor(thread_, allowed);
}

PendingHashes::~PendingHashes() {
    if (thread_.joinable()) thread_.join();
    forgetPasswords();
}

void PendingHashes::forgetPasswords() noexcept {
    for (auto& password : passwords_) wipe(password);
}

void PendingHashes::hashAll() {
    begun_.store(true, std::memory_order_relaxed);
    try {
        if (hasher_) {
            for (size_t i = 0; i < passwords_.size(); ++i) hashes_[i] = hasher_(passwords_[i]);
        } else {
            bcrypt::BCrypt bcrypt(cost_);
            // Within the room each string already has.
            for (size_t i = 0; i < passwords_.size(); ++i) {
                hashes_[i].assign(bcrypt.make(passwords_[i]));
            }
        }
    } catch (...) {
        error_ = std::current_exception();
    }
    forgetPasswords();
    wipeStack();
    finished_.store(true, std::memory_order_release);
}

bool PendingHashes::ready() const {
    return finished_.load(std::memory_order_acquire);
}

bool PendingHashes::runningAlongside() const {
    return begun_.load(std::memory_order_relaxed) && !ready();
}

const std::vector<std::string>& PendingHashes::get() {
    if (!collected_) {
        collected_ = true;
        if (thread_.joinable()) {
            thread_.join();
        } else {
            hashAll();
        }
    }
    if (error_) std::rethrow_exception(error_);
    return hashes_;
}

}  // namespace realmkeep
