#include "zlwire/log_level.h"
#include "zlclient.h"

namespace com {
namespace zelto {
namespace generic_component {

// The names are the wire protocol's, shared with the component side.
GenericComponentLogLevel stringToLogLevel(const char* name) {
    return static_cast<GenericComponentLogLevel>(management::logLevelFromName(name));
}

const char* logLevelToString(GenericComponentLogLevel level) {
    return management::logLevelName(level);
}

}  // namespace generic_component
}  // namespace zelto
}  // namespace com
