// The overall time limit that setOverallTimeLimit() (zlclient.h) sets: one deadline that every
// connect, handshake and operation of the library is clipped to, on top of their own limits.
#pragma once

#include <string>

#include "deadline.h"

namespace com {
namespace zelto {
namespace management {

// Never limited until setOverallTimeLimit() sets it.
Deadline overallDeadline();
// The failure text of a wait that the overall limit cut short.
std::string overallTimeoutText();

}  // namespace management
}  // namespace zelto
}  // namespace com
