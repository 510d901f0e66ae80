// Confines the log file to the component's log directory: a management client may move the log
// file, but must not make the component write anywhere else on the machine.
#pragma once

#include <string>

namespace zlsample {

class LogDir {
  public:
    // Resolves `dir` once (realpath); throws std::runtime_error when it is not a directory.
    explicit LogDir(const std::string& dir);
    const std::string& path() const { return real_; }

    // The resolved absolute path of `requested` (absolute, or relative to the log directory)
    // when it lies inside the directory, after every symbolic link and ".." is resolved.
    // Throws std::runtime_error with the reason otherwise.
    std::string resolve(const std::string& requested) const;

  private:
    bool inside(const std::string& resolved) const;
    std::string real_;
};

}  // namespace zlsample
