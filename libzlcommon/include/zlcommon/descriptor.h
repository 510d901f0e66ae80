// Ownership of one file descriptor, header only so that every library may use it.
#pragma once

#include <unistd.h>

namespace zl {

// Owns a descriptor and closes it when destroyed. close() reports the error of closing, which
// matters after a write: a file system may report a failed write only then.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (its error is lost) and takes `fd`.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes the descriptor; 0 or -1 with errno set.
    int close() { return ::close(release()); }

  private:
    int fd_ = -1;
};

}  // namespace zl
