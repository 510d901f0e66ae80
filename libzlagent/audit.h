// The agent's audit trail: one line for every state-changing operation, every refusal of a
// role, every refused handshake, every key revoked by a reload and every reload. The lines go to
// AgentOptions::audit; this file words them and bounds how many refused handshakes are told.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "libzlagent/access.h"
#include "zlwire/messages.h"

namespace com {
namespace zelto {
namespace agent {

// `client "NAME" SHA256:... (ROLE) from ADDR:PORT`, or `client without a key (admin) from
// ADDR:PORT` for a component without a key. `withRole` false leaves the role out.
std::string auditClient(const ClientIdentity& client, const std::string& peer,
                        bool withRole = true);

// `audit: CLIENT: OP ARGS: OUTCOME`, the arguments as compact JSON (`{}` when there are none),
// OUTCOME `ok`, `failed: TEXT` or `refused: needs the admin role`.
std::string auditOperation(const ClientIdentity& client, const std::string& peer,
                           const management::Request& request, const std::string& outcome);

// Makes a line safe to write as one line of a log: control characters become visible escapes,
// as the component's log writes them, so that a line feed a client sent (in an operation's name
// or its arguments) can never begin a line of its own.
std::string auditSafe(const std::string& line);

// Anyone who can reach the port can make refused handshakes as fast as the network carries
// them; each would be a line in the component's log. At most kMaxLines are told in any window of
// kWindow; the others are counted, and the next line told is preceded by how many were not.
// Used by the I/O thread alone; time is whatever the caller says, so tests need not wait.
class RefusalLog {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxLines = 20;
    static constexpr std::chrono::seconds kWindow{60};

    // The lines to write for one refused handshake at `now`: none (suppressed), the line, or
    // `audit: N refused handshakes not logged in the last S s` followed by the line.
    std::vector<std::string> take(const std::string& line, Clock::time_point now);

  private:
    std::deque<Clock::time_point> told_;  // within the window
    uint64_t suppressed_ = 0;
    Clock::time_point firstSuppressed_{};
};

}  // namespace agent
}  // namespace zelto
}  // namespace com
