#include "results.h"

#include <utility>

#include "zlclient.h"
#include "zlwire/operations.h"

namespace com {
namespace zelto {
namespace management {

using generic_component::GenericComponentManagementException;

void badResult(const char* op, const std::string& endpoint, const std::string& detail) {
    throw GenericComponentManagementException("bad answer from the component at " + endpoint +
                                              " to " + op + ": " + detail);
}

Json resultOf(Response& response) {
    if (!response.ok) throw GenericComponentManagementException(response.error);
    return std::move(response.result);
}

bool boolResult(Response& response, const char* op, const std::string& endpoint) {
    const Json result = resultOf(response);
    if (!result.is_boolean()) badResult(op, endpoint, "expected true or false");
    return result.get<bool>();
}

std::string textResult(Response& response, const char* op, const std::string& endpoint) {
    Json result = resultOf(response);
    if (!result.is_string()) badResult(op, endpoint, "expected a text");
    // The reference points into the local `result`, which is therefore not const: its text is
    // moved out rather than copied.
    return std::move(result.get_ref<std::string&>());
}

std::string cStringResult(Response& response, const char* op, const std::string& endpoint) {
    std::string text = textResult(response, op, endpoint);
    if (text.find('\0') != std::string::npos) badResult(op, endpoint, kNulInTextError);
    return text;
}

uint64_t uint64Result(Response& response, const char* op, const std::string& endpoint) {
    const Json result = resultOf(response);
    uint64_t value = 0;
    // The type test comes first because get_ref on a non-string would throw the JSON library's own
    // exception instead of badResult's. A bare JSON number is refused too.
    if (!result.is_string() || !parseUint64Text(result.get_ref<const std::string&>(), value)) {
        badResult(op, endpoint, "expected a decimal number in a text");
    }
    return value;
}

uint32_t uint32Result(Response& response, const char* op, const std::string& endpoint) {
    const Json result = resultOf(response);
    uint32_t value = 0;
    if (!uint32Value(result, value)) badResult(op, endpoint, "expected a whole number");
    return value;
}

double numberResult(Response& response, const char* op, const std::string& endpoint) {
    const Json result = resultOf(response);
    // Accepts integers as well as fractions: 3 is returned as 3.0.
    if (!result.is_number()) badResult(op, endpoint, "expected a number");
    return result.get<double>();
}

}  // namespace management
}  // namespace zelto
}  // namespace com
