/*
 * Fallbacks for the hooks a component may leave out, each a constant whatever its argument, so
 * overriding one leaves the others unchanged.
 */
#include "component_handler.h"

namespace com {
namespace zelto {
namespace agent {

AnswerMode ComponentHandler::beforeOperation(const std::string&) {
    return AnswerMode::kNormal;
}

bool ComponentHandler::answersAtOnce(const std::string&) {
    return false;
}

bool ComponentHandler::isReadOnlyRequest(const std::string&) {
    return false;
}

}  // namespace agent
}  // namespace zelto
}  // namespace com
