// Runs one management request against the component and builds its response.
#pragma once

#include <cstdint>
#include <string>

#include "component_handler.h"
#include "zlwire/messages.h"

namespace com {
namespace zelto {
namespace agent {

// The response to `request`: the operation's result, or ok:false with the text of whatever
// the handler threw, "unknown operation: <op>" or "bad arguments for <op>: ...". Sets `mode`
// from the handler's beforeOperation. `port` answers getPort. Never throws.
management::Json runOperation(ComponentHandler& handler, const management::Request& request,
                              uint16_t port, AnswerMode& mode);

// The same response as a frame appended to `out`, written without building the response's
// tree; an answer too large for a message becomes the failure "the answer is larger than a
// message may be". Returns the handler's AnswerMode. Never throws but for lack of memory.
// `failure`, when given, receives the failed operation's text, and is left empty on success.
AnswerMode answerOperation(ComponentHandler& handler, const management::Request& request,
                           uint16_t port, std::string& out, std::string* failure = nullptr);

}  // namespace agent
}  // namespace zelto
}  // namespace com
