// The names of the log levels, as getLogLevel and setLogLevel carry them and as the programs'
// options take them. Levels are numbered as GenericComponentLogLevel numbers them: 1 (TRACE) to
// 8 (OFF), 0 being no level.
#pragma once

namespace com {
namespace zelto {
namespace management {

constexpr int kNoLogLevel = 0;

// The level of a name in any case ("warn", "WARN"); kNoLogLevel for an unknown name or null.
int logLevelFromName(const char* name);
// The upper-case name of a level; "UNKNOWN" for a number that is no level.
const char* logLevelName(int level);

}  // namespace management
}  // namespace zelto
}  // namespace com
