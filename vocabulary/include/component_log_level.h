// The log levels of a component, as the management client library and a component's interface
// both name them.
#pragma once

namespace com {
namespace zelto {
namespace generic_component {

// Log levels of a component. 0 means "no such level".
enum GenericComponentLogLevel : int {
    LOG_LEVEL_NONE = 0,
    LOG_LEVEL_TRACE = 1,
    LOG_LEVEL_DEBUG = 2,
    LOG_LEVEL_INFO = 3,
    LOG_LEVEL_WARN = 4,
    LOG_LEVEL_ERROR = 5,
    LOG_LEVEL_FATAL = 6,
    LOG_LEVEL_CRIT = 7,
    LOG_LEVEL_OFF = 8,
};

}  // namespace generic_component
}  // namespace zelto
}  // namespace com
