// The words every realmkeep message begins with, so that an operator sees which tool spoke.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>

namespace realmkeep {

constexpr char kMessagePrefix[] = "RealmKeep add/edit user - ";

// Throws std::runtime_error with the prefix and `what`.
[[noreturn]] inline void fail(const std::string& what) {
    throw std::runtime_error(kMessagePrefix + what);
}

// Throws std::runtime_error with the prefix, `what`, `name` and the text of `error`.
[[noreturn]] inline void failWith(const char* what, const std::string& name, int error) {
    fail(what + name + ": " + std::strerror(error));
}

}  // namespace realmkeep
