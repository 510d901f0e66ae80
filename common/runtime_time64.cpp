// 32-bit targets only. The prebuilt static libraries the programs link there, Debian 12's C++
// runtime (libstdc++) and libsodium, were compiled with a 32-bit time_t and off_t: their clocks
// call the C library's 32-bit clock_gettime, which fails once the time is past
// 2038-01-19T03:14:07Z (EOVERFLOW, and the runtime then uses whatever the buffer held), and
// their fstat calls fail on any file stamped after that day. Everything here is compiled with
// 64-bit time (the build refuses otherwise) and takes their place:
//  - the C++ clocks are defined here, so the linker never takes the runtime's own;
//  - the 32-bit C library calls those libraries make are renamed to __wrap_* by the linker
//    (--wrap, see cmake/zl.cmake) and answered here through the 64-bit calls. Our own objects
//    call the 64-bit entry points (__clock_gettime64, __fstat64_time64, ...) and are not renamed.
// scripts/check-time64 checks that no 32-bit time or file call is left in the programs.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace {

std::chrono::nanoseconds readClock(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// NOLINTBEGIN(readability-identifier-naming): the C library's field names.
// The 32-bit time structures those libraries pass, laid out as the armhf C library's headers
// without _TIME_BITS=64 lay them out (the offsets checked below were read from them).
struct Timespec32 {
    std::int32_t tv_sec;
    std::int32_t tv_nsec;
};

// struct stat with 32-bit time_t, off_t and ino_t.
struct Stat32 {
    std::uint64_t st_dev;
    std::uint32_t pad1;
    std::uint32_t st_ino;
    std::uint32_t st_mode, st_nlink, st_uid, st_gid;
    std::uint64_t st_rdev;
    std::uint32_t pad2;
    std::int32_t st_size, st_blksize, st_blocks;
    Timespec32 st_atim, st_mtim, st_ctim;
    std::uint32_t unused[2];
};
static_assert(sizeof(Stat32) == 88 && offsetof(Stat32, st_ino) == 12 &&
                  offsetof(Stat32, st_size) == 44 && offsetof(Stat32, st_atim) == 56,
              "the 32-bit struct stat of armhf");

// struct stat64 with 32-bit time_t: 64-bit sizes and inode numbers.
struct Stat64Time32 {
    std::uint64_t st_dev;
    std::uint32_t pad1;
    std::uint32_t st_ino32;
    std::uint32_t st_mode, st_nlink, st_uid, st_gid;
    std::uint64_t st_rdev;
    std::uint32_t pad2;
    std::int64_t st_size;
    std::int32_t st_blksize;
    std::int64_t st_blocks;
    Timespec32 st_atim, st_mtim, st_ctim;
    std::uint64_t st_ino;
};
static_assert(sizeof(Stat64Time32) == 104 && offsetof(Stat64Time32, st_size) == 48 &&
                  offsetof(Stat64Time32, st_blocks) == 64 &&
                  offsetof(Stat64Time32, st_atim) == 72 && offsetof(Stat64Time32, st_ino) == 96,
              "the 32-bit-time struct stat64 of armhf");
// NOLINTEND(readability-identifier-naming)

// A time for a 32-bit field. Those libraries look only at a file's type and size (the C++
// runtime to guess how much a stream can read, libsodium to check its random device), so a
// time beyond the field's range is given as its limit instead of failing the whole call.
Timespec32 narrow(const timespec& t) {
    const std::int64_t seconds = t.tv_sec < INT32_MIN   ? INT32_MIN
                                 : t.tv_sec > INT32_MAX ? INT32_MAX
                                                        : static_cast<std::int64_t>(t.tv_sec);
    return {static_cast<std::int32_t>(seconds), static_cast<std::int32_t>(t.tv_nsec)};
}

template <typename Out>
void copyCommon(const struct stat& in, Out& out) {
    out.st_dev = in.st_dev;
    out.st_mode = in.st_mode;
    out.st_nlink = in.st_nlink;
    out.st_uid = in.st_uid;
    out.st_gid = in.st_gid;
    out.st_rdev = in.st_rdev;
    out.st_blksize = static_cast<std::int32_t>(in.st_blksize);
    out.st_atim = narrow(in.st_atim);
    out.st_mtim = narrow(in.st_mtim);
    out.st_ctim = narrow(in.st_ctim);
}

}  // namespace

// NOLINTBEGIN(cert-dcl58-cpp,bugprone-reserved-identifier,readability-identifier-naming): the
// names are fixed by the C++ runtime and the linker.
namespace std {
namespace chrono {
inline namespace _V2 {

system_clock::time_point system_clock::now() noexcept {
    return time_point(duration_cast<duration>(readClock(CLOCK_REALTIME)));
}

steady_clock::time_point steady_clock::now() noexcept {
    return time_point(duration_cast<duration>(readClock(CLOCK_MONOTONIC)));
}

}  // namespace _V2
}  // namespace chrono
}  // namespace std

extern "C" {

// The C++ runtime's file streams.
int __wrap_fstat64(int fd, Stat64Time32* out) {
    struct stat in {};
    if (::fstat(fd, &in) != 0) return -1;
    *out = Stat64Time32{};
    copyCommon(in, *out);
    out->st_ino32 = static_cast<std::uint32_t>(in.st_ino);
    out->st_ino = in.st_ino;
    out->st_size = in.st_size;
    out->st_blocks = in.st_blocks;
    return 0;
}

// The C++ runtime's file streams (FIONREAD). The requests whose argument holds a time are
// refused: a 32-bit caller's structure would not fit the 64-bit answer, and no caller uses them.
int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (request == 0x8906 || request == 0x8907) {  // SIOCGSTAMP, SIOCGSTAMPNS
        errno = ENOTTY;
        return -1;
    }
    return ::ioctl(fd, request, argument);
}

// libsodium's random device, when the kernel lacks getrandom (open, fstat, fcntl).
int __wrap_fstat(int fd, Stat32* out) {
    struct stat in {};
    if (::fstat(fd, &in) != 0) return -1;
    if (in.st_ino > UINT32_MAX || in.st_size > INT32_MAX || in.st_blocks > INT32_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    *out = Stat32{};
    copyCommon(in, *out);
    out->st_ino = static_cast<std::uint32_t>(in.st_ino);
    out->st_size = static_cast<std::int32_t>(in.st_size);
    out->st_blocks = static_cast<std::int32_t>(in.st_blocks);
    return 0;
}

int __wrap_open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const bool takesMode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    const mode_t mode = takesMode ? va_arg(args, mode_t) : 0;
    va_end(args);
    return ::open(path, flags, mode);
}

// libsodium's guarded memory (sodium_malloc): anonymous maps at offset 0.
void* __wrap_mmap(void* address, size_t length, int protection, int flags, int fd,
                  std::int32_t offset) {
    return ::mmap(address, length, protection, flags, fd, offset);
}

// The command numbers are the kernel's and pass through unchanged; the 64-bit entry point
// hands the 32-bit lock commands (F_GETLK, ...) to the kernel as they are.
int __wrap_fcntl(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    void* argument = va_arg(args, void*);
    va_end(args);
    return ::fcntl(fd, command, argument);
}

}  // extern "C"
// NOLINTEND(cert-dcl58-cpp,bugprone-reserved-identifier,readability-identifier-naming)
