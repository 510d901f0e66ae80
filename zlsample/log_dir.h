// Confines the log file to the component's log directory: a management client may move the log
// file, but must not make the component write anywhere else on the machine, even where a local
// user may change the directory's content while the component runs.
#pragma once

#include <string>

namespace zlsample {

class LogDir {
  public:
    // Resolves `dir` once (realpath) and keeps it open: every later step starts from that
    // descriptor, so renaming or replacing the directory's path does not move the log. Throws
    // std::runtime_error when it is not a directory.
    explicit LogDir(const std::string& dir);
    ~LogDir();
    LogDir(const LogDir&) = delete;
    LogDir& operator=(const LogDir&) = delete;

    const std::string& path() const { return real_; }

    // The path of `requested` (absolute, or relative to the log directory) relative to the log
    // directory, with "." and ".." taken away by their text alone; never empty, never with a
    // ".." left. Throws std::runtime_error with the reason when it leaves the directory or
    // names no file. Nothing on disk is looked at.
    std::string relative(const std::string& requested) const;

    // Opens the file at `relative` (as relative() gives it) for appending, creating it when
    // missing. Walks from the directory's descriptor one name at a time and follows no symbolic
    // link at any step; never blocks on a FIFO or device; refuses anything that is not a
    // regular file. Returns the descriptor; throws std::runtime_error naming the file and the
    // reason.
    int openForAppend(const std::string& relative) const;

    // The absolute path that `relative` stands for, for messages.
    std::string shown(const std::string& relative) const;

  private:
    std::string real_;
    int fd_ = -1;
};

}  // namespace zlsample
