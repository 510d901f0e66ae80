// The allocation interposer's core: forwarding to the next allocator in the lookup order and,
// when tracking is on, a hidden header on every block whose size goes to the memory accounting.
//
// The exported entry points (interposer.cpp) are a thin shim over Interposer<ProcessPolicy>;
// tests and benchmarks instantiate the same core with their own policies. Nothing here
// allocates, locks or uses stdio: it runs inside malloc and free.
//
// A Policy supplies:
//   static void* lookup(const char* name);           the next allocator's function, or null
//   static bool isOwnEntry(const char* name, void* f);  true if f is our own exported entry
//   static int trackingEnabled();                     non-zero: tracking on
//   static void countAllocated(size_t bytes);
//   static void countFreed(size_t bytes);
//   static void outOfMemory();
//   [[noreturn]] static void fail();                  ends the process (abort)
#pragma once

#include <errno.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zl {
namespace alloc {

// The header is as wide as the strictest fundamental alignment, so blocks handed to callers keep
// the next allocator's alignment: 16 bytes on x86_64, 8 on armhf. Its last word holds the bytes
// obtained from the next allocator for the block (header included); the word before it holds the
// distance from the start of that allocation to the header, which is non-zero only for blocks
// aligned more strictly than the header.
constexpr size_t kHeaderSize = alignof(std::max_align_t);
static_assert(kHeaderSize >= 2 * sizeof(size_t), "the header holds two size words");
constexpr size_t kSizeMax = SIZE_MAX;

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);
using PosixMemalignFn = int (*)(void**, size_t, size_t);
using AlignedAllocFn = void* (*)(size_t, size_t);
using UsableSizeFn = size_t (*)(void*);

inline size_t& headerCount(void* block) {
    return *reinterpret_cast<size_t*>(static_cast<char*>(block) - sizeof(size_t));
}
inline size_t& headerOffset(void* block) {
    return *reinterpret_cast<size_t*>(static_cast<char*>(block) - 2 * sizeof(size_t));
}
// The bytes the caller may use in a tracked block.
inline size_t trackedUsableSize(void* block) {
    return headerCount(block) - headerOffset(block) - kHeaderSize;
}

// calloc's enlargement of each element: the smallest q >= 1 with q * count >= kHeaderSize, so
// that count elements of (size + q) bytes leave room for the header.
constexpr size_t callocExtra(size_t count) {
    return count >= kHeaderSize ? 1 : (kHeaderSize + count - 1) / count;
}

inline bool isPowerOfTwo(size_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}

template <class Policy>
class Interposer {
  public:
    // Process-wide state, all zero until the resolver runs; written only by the resolver.
    struct State {
        unsigned char recursing;
        bool tracking;
        MallocFn sysmalloc;
        ReallocFn sysrealloc;
        CallocFn syscalloc;
        FreeFn sysfree;
        MallocFn trackingmalloc;
        FreeFn trackingfree;
        CallocFn trackingcalloc;
        ReallocFn trackingrealloc;
        // The rest of the allocation family, so that aligned blocks get a header too and usable
        // size queries understand ours.
        PosixMemalignFn sysposix_memalign;
        AlignedAllocFn sysaligned_alloc;
        AlignedAllocFn sysmemalign;
        MallocFn sysvalloc;
        MallocFn syspvalloc;
        UsableSizeFn sysmalloc_usable_size;
    };
    static inline State s{};

    // Forgets everything: only for tests, which run several configurations in one process.
    static void reset() { s = State{}; }

    static void lookupNextMallocs() {
        bool tracking = Policy::trackingEnabled() != 0;
        if (s.sysmalloc && s.sysrealloc && s.syscalloc && s.sysfree) return;
        if (s.recursing) Policy::fail();
        s.recursing = 1;
        resolve("calloc", s.syscalloc);
        resolve("malloc", s.sysmalloc);
        resolve("free", s.sysfree);
        resolve("realloc", s.sysrealloc);
        resolve("posix_memalign", s.sysposix_memalign);
        resolve("aligned_alloc", s.sysaligned_alloc);
        resolve("memalign", s.sysmemalign);
        resolve("valloc", s.sysvalloc);
        resolve("pvalloc", s.syspvalloc);
        resolve("malloc_usable_size", s.sysmalloc_usable_size);
        s.recursing = 0;
        s.tracking = tracking;
        if (tracking) {
            s.trackingmalloc = track_malloc;
            s.trackingfree = track_free;
            s.trackingcalloc = track_calloc;
            s.trackingrealloc = track_realloc;
        } else {
            s.trackingmalloc = s.sysmalloc;
            s.trackingfree = s.sysfree;
            s.trackingcalloc = s.syscalloc;
            s.trackingrealloc = s.sysrealloc;
        }
        if (!s.sysmalloc || !s.sysrealloc || !s.syscalloc || !s.sysfree) Policy::fail();
    }

    // Entry points.

    static void* malloc(size_t size) {
        if (__builtin_expect(!s.trackingmalloc, 0)) resolveFirst();
        MallocFn forward = s.trackingmalloc;
        if (forward == &track_malloc) return trackedMalloc(size);
        return reported(forward(size));
    }

    static void* calloc(size_t count, size_t size) {
        // dlsym may ask for zeroed memory while we resolve; it copes with null.
        if (s.recursing) return nullptr;
        if (__builtin_expect(!s.trackingcalloc, 0)) resolveFirst();
        return reported(s.trackingcalloc(count, size));
    }

    static void* realloc(void* block, size_t size) {
        if (__builtin_expect(!s.trackingrealloc, 0)) resolveFirst();
        void* result = s.trackingrealloc(block, size);
        // A zero-size realloc that the next allocator answers by releasing the block and
        // returning null has not run out of anything: no report for it.
        if (__builtin_expect(!result, 0) && !(block && size == 0)) Policy::outOfMemory();
        return result;
    }

    static void free(void* block) {
        if (__builtin_expect(!s.trackingfree, 0)) resolveFirst();
        FreeFn forward = s.trackingfree;
        if (forward == &track_free) return trackedFree(block);
        forward(block);
    }

    static int posix_memalign(void** out, size_t alignment, size_t size) {
        if (__builtin_expect(!s.trackingmalloc, 0)) resolveFirst();
        if (!s.tracking) return forwardPosixMemalign(out, alignment, size);
        if (!isPowerOfTwo(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
        void* block = reported(trackAligned(alignment, size));
        if (!block) return ENOMEM;
        *out = block;
        return 0;
    }

    static void* aligned_alloc(size_t alignment, size_t size) {
        if (__builtin_expect(!s.trackingmalloc, 0)) resolveFirst();
        if (!s.tracking) return forward(s.sysaligned_alloc, alignment, size);
        if (!isPowerOfTwo(alignment)) {
            errno = EINVAL;
            return nullptr;
        }
        return reported(trackAligned(alignment, size));
    }

    static void* memalign(size_t alignment, size_t size) {
        if (__builtin_expect(!s.trackingmalloc, 0)) resolveFirst();
        if (!s.tracking) return forward(s.sysmemalign, alignment, size);
        // Like the C library: a non-power of two is rounded up, an impossible one refused.
        if (alignment > kSizeMax / 2 + 1) {
            errno = EINVAL;
            return nullptr;
        }
        size_t rounded = 1;
        while (rounded < alignment) rounded <<= 1;
        return reported(trackAligned(rounded, size));
    }

    static void* valloc(size_t size) {
        if (__builtin_expect(!s.trackingmalloc, 0)) resolveFirst();
        if (!s.tracking) return forward(s.sysvalloc, size);
        return reported(trackAligned(pageSize(), size));
    }

    static void* pvalloc(size_t size) {
        if (__builtin_expect(!s.trackingmalloc, 0)) resolveFirst();
        if (!s.tracking) return forward(s.syspvalloc, size);
        size_t page = pageSize();
        if (size > kSizeMax - (page - 1)) return reported(outOfRange());
        return reported(trackAligned(page, (size + page - 1) & ~(page - 1)));
    }

    static size_t malloc_usable_size(void* block) {
        if (__builtin_expect(!s.trackingmalloc, 0)) resolveFirst();
        if (!s.tracking) return s.sysmalloc_usable_size ? s.sysmalloc_usable_size(block) : 0;
        return block ? trackedUsableSize(block) : 0;
    }

    // Tracking wrappers: the forwarding pointers lead here when tracking is on.

    static void* track_malloc(size_t size) {
        if (size > kSizeMax - kHeaderSize) return outOfRange();
        size_t n = size + kHeaderSize;
        void* raw = s.sysmalloc(n);
        if (!raw) return nullptr;
        return finish(raw, 0, n);
    }

    static void track_free(void* block) {
        if (!block) return;
        size_t n = headerCount(block);
        size_t offset = headerOffset(block);
        Policy::countFreed(n);
        s.sysfree(static_cast<char*>(block) - kHeaderSize - offset);
    }

    static void* track_calloc(size_t count, size_t size) {
        size_t c = count == 0 ? 1 : count;
        size_t q = callocExtra(c);
        if (size > kSizeMax - q) return outOfRange();
        size_t element = size + q;
        if (element > kSizeMax / c) return outOfRange();
        void* raw = s.syscalloc(c, element);
        if (!raw) return nullptr;
        return finish(raw, 0, c * element);
    }

    static void* track_realloc(void* block, size_t size) {
        if (size > kSizeMax - kHeaderSize) return outOfRange();
        if (block && headerOffset(block) != 0) return moveAligned(block, size);
        size_t n = size + kHeaderSize;
        void* old = block ? static_cast<char*>(block) - kHeaderSize : nullptr;
        size_t oldCount = block ? headerCount(block) : 0;
        void* raw = s.sysrealloc(old, n);
        if (!raw) return nullptr;  // the old block stays the caller's, and stays counted
        if (block) Policy::countFreed(oldCount);
        return finish(raw, 0, n);
    }

  private:
    // When malloc's and free's forwarding pointers lead to our own wrappers, the entry points
    // jump here directly: the wrapper is inlined, one call level less on every tracked block.
    __attribute__((noinline)) static void* trackedMalloc(size_t size) {
        return reported(track_malloc(size));
    }
    __attribute__((noinline)) static void trackedFree(void* block) { track_free(block); }

    // Out of line, so that the entry points' common path stays a test and a jump.
    __attribute__((noinline, cold)) static void resolveFirst() { lookupNextMallocs(); }

    static void* reported(void* result) {
        if (__builtin_expect(!result, 0)) Policy::outOfMemory();
        return result;
    }

    template <class Fn>
    static void resolve(const char* name, Fn& slot) {
        if (!slot) slot = reinterpret_cast<Fn>(Policy::lookup(name));
        if (slot && Policy::isOwnEntry(name, reinterpret_cast<void*>(slot))) Policy::fail();
    }

    // A size that cannot be expressed fails like an exhausted allocator.
    static void* outOfRange() {
        errno = ENOMEM;
        return nullptr;
    }

    // Writes the header at the start of `raw` + offset and counts the block.
    static void* finish(void* raw, size_t offset, size_t n) {
        void* block = static_cast<char*>(raw) + offset + kHeaderSize;
        headerCount(block) = n;
        headerOffset(block) = offset;
        Policy::countAllocated(n);
        return block;
    }

    // A block aligned to `alignment`: over-allocate by one alignment step and put the header
    // just before the first aligned address past the start.
    static void* trackAligned(size_t alignment, size_t size) {
        if (alignment <= kHeaderSize) return track_malloc(size);
        if (!s.sysmemalign || size > kSizeMax - alignment) return outOfRange();
        size_t n = size + alignment;
        void* raw = s.sysmemalign(alignment, n);
        if (!raw) return nullptr;
        return finish(raw, alignment - kHeaderSize, n);
    }

    // realloc of an over-aligned block: the next allocator would keep the data at the old
    // offset, so copy it into a plain block instead.
    static void* moveAligned(void* block, size_t size) {
        void* moved = track_malloc(size);
        if (!moved) return nullptr;
        size_t keep = trackedUsableSize(block);
        std::memcpy(moved, block, keep < size ? keep : size);
        track_free(block);
        return moved;
    }

    static int forwardPosixMemalign(void** out, size_t alignment, size_t size) {
        if (!s.sysposix_memalign) return ENOMEM;
        int rc = s.sysposix_memalign(out, alignment, size);
        if (rc == ENOMEM) Policy::outOfMemory();
        return rc;
    }

    template <class Fn, class... Args>
    static void* forward(Fn fn, Args... args) {
        if (!fn) return outOfRange();
        void* result = fn(args...);
        if (!result && errno == ENOMEM) Policy::outOfMemory();
        return result;
    }

    static size_t pageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
};

}  // namespace alloc
}  // namespace zl
