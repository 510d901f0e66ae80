#include "zlclient.h"

namespace com {
namespace zelto {
namespace generic_component {

namespace {
struct LevelName {
    GenericComponentLogLevel level;
    const char* name;
};
constexpr LevelName kLevels[] = {
    {LOG_LEVEL_TRACE, "TRACE"}, {LOG_LEVEL_DEBUG, "DEBUG"}, {LOG_LEVEL_INFO, "INFO"},
    {LOG_LEVEL_WARN, "WARN"},   {LOG_LEVEL_ERROR, "ERROR"}, {LOG_LEVEL_FATAL, "FATAL"},
    {LOG_LEVEL_CRIT, "CRIT"},   {LOG_LEVEL_OFF, "OFF"},
};
// ASCII only: strcasecmp follows the locale, and in a Turkish one "info" would not match "INFO".
bool equalsIgnoringCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
        if (x == '\0') return true;
    }
}
}  // namespace

GenericComponentLogLevel stringToLogLevel(const char* name) {
    if (name == nullptr) return LOG_LEVEL_NONE;
    for (const LevelName& entry : kLevels) {
        if (equalsIgnoringCase(name, entry.name)) return entry.level;
    }
    return LOG_LEVEL_NONE;
}

const char* logLevelToString(GenericComponentLogLevel level) {
    for (const LevelName& entry : kLevels) {
        if (entry.level == level) return entry.name;
    }
    return "UNKNOWN";
}

}  // namespace generic_component
}  // namespace zelto
}  // namespace com
