// The typed readings of an operation's answer, as free functions over the answer: the
// one-call-at-a-time operations and a caller that sent a batch read answers the same way.
//
// Each throws GenericComponentManagementException: with the component's own text when it
// answered ok: false, and with "bad answer from the component at HOST:PORT to OP: ..." when the
// result has another type than the operation's.
#pragma once

#include <cstdint>
#include <string>

#include "zlwire/messages.h"

namespace com {
namespace zelto {
namespace management {

// The result of a successful answer (moved out of it).
Json resultOf(Response& response);

bool boolResult(Response& response, const char* op, const std::string& endpoint);
std::string textResult(Response& response, const char* op, const std::string& endpoint);
// A text the library hands out as a C string: one that holds a NUL is refused
// (kNulInTextError), as the C string would end there and hide the rest.
std::string cStringResult(Response& response, const char* op, const std::string& endpoint);
// 64-bit numbers travel as decimal texts.
uint64_t uint64Result(Response& response, const char* op, const std::string& endpoint);
uint32_t uint32Result(Response& response, const char* op, const std::string& endpoint);
double numberResult(Response& response, const char* op, const std::string& endpoint);

[[noreturn]] void badResult(const char* op, const std::string& endpoint, const std::string& detail);

}  // namespace management
}  // namespace zelto
}  // namespace com
