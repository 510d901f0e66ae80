#include "zlwire/log_level.h"

namespace com {
namespace zelto {
namespace management {

namespace {
struct LevelName {
    int level;
    const char* name;
};
constexpr LevelName kLevels[] = {
    {1, "TRACE"}, {2, "DEBUG"}, {3, "INFO"}, {4, "WARN"},
    {5, "ERROR"}, {6, "FATAL"}, {7, "CRIT"}, {8, "OFF"},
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

int logLevelFromName(const char* name) {
    if (name == nullptr) return kNoLogLevel;
    for (const LevelName& entry : kLevels) {
        if (equalsIgnoringCase(name, entry.name)) return entry.level;
    }
    return kNoLogLevel;
}

const char* logLevelName(int level) {
    for (const LevelName& entry : kLevels) {
        if (entry.level == level) return entry.name;
    }
    return "UNKNOWN";
}

}  // namespace management
}  // namespace zelto
}  // namespace com
