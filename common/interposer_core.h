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
// obtained from the next allocator for the block (header included). The word before it holds a
// mark and, in its low bits, the shift of the block's alignment when that is stricter than the
// header's (the header then sits alignment - kHeaderSize bytes into the allocation), else 0.
//
// The mark tells our blocks from blocks that never passed through us: a library opened with
// RTLD_DEEPBIND, or a caller of the C library's own entry points, allocates from the C library
// directly, and such a block may still come back to our free or realloc. In front of one of
// those lies the C library's chunk header (its previous-size and size words: 16 bytes on x86_64,
// 8 on armhf, for every alignment), so reading our header's place is safe. Its size word stands
// where our count would be and the previous-size word, which may hold the end of the neighbour's
// data, where our mark would be. The mark is derived from the count, with the top bit set, so
// neither zeros, small numbers nor pointers (on x86_64) match it by accident, and a release
// clears it, so that no stale mark is left in memory the C library hands out again.
constexpr size_t kHeaderSize = alignof(std::max_align_t);
static_assert(kHeaderSize >= 2 * sizeof(size_t), "the header holds two size words");
static_assert(kHeaderSize == 2 * sizeof(size_t),
              "the header lies exactly over the C library's chunk header, and never beyond it");
constexpr size_t kSizeMax = SIZE_MAX;
constexpr size_t kShiftMask = 63;
constexpr size_t kMarkBit = kSizeMax - kSizeMax / 2;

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
inline size_t& headerWord(void* block) {
    return *reinterpret_cast<size_t*>(static_cast<char*>(block) - 2 * sizeof(size_t));
}

// The mark of a block of ours with `count` in its header: the count mixed by a multiplication,
// with the top bit set. It depends on the size asked for, not on the address the next allocator
// returns, so that making it never waits for that address: a mark derived from the address cost
// a third more per tracked block beyond the C library's per-thread cache.
inline size_t markFor(size_t count) {
    constexpr size_t kMix =
        sizeof(size_t) == 8 ? size_t(0x9e3779b97f4a7c15ULL) : size_t(0x9e3779b9U);
    return ((count * kMix) | kMarkBit) & ~kShiftMask;
}
inline bool isOurs(void* block) {
    return (headerWord(block) & ~kShiftMask) == markFor(headerCount(block));
}
// The distance from the start of the allocation to the header of one of our blocks.
inline size_t headerOffset(void* block) {
    size_t shift = headerWord(block) & kShiftMask;
    return shift == 0 ? 0 : (size_t{1} << shift) - kHeaderSize;
}
// The bytes the caller may use in one of our blocks.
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
        // The C library's own entry points under their __libc_ names (null when there are none):
        // blocks that did not pass through us go back to them.
        MallocFn libcmalloc;
        CallocFn libccalloc;
        ReallocFn libcrealloc;
        FreeFn libcfree;
        AlignedAllocFn libcmemalign;
        MallocFn libcvalloc;
        MallocFn libcpvalloc;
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
        resolveLibc("__libc_malloc", s.libcmalloc);
        resolveLibc("__libc_calloc", s.libccalloc);
        resolveLibc("__libc_realloc", s.libcrealloc);
        resolveLibc("__libc_free", s.libcfree);
        resolveLibc("__libc_memalign", s.libcmemalign);
        resolveLibc("__libc_valloc", s.libcvalloc);
        resolveLibc("__libc_pvalloc", s.libcpvalloc);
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
        return reportedRealloc(s.trackingrealloc(block, size), block, size);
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
        if (!isPowerOfTwo(alignment) && !nextAcceptsAlignment(alignment)) {
            return errno == ENOMEM ? reported(nullptr) : nullptr;
        }
        return trackMemalign(alignment, size);
    }

    static void* memalign(size_t alignment, size_t size) {
        if (__builtin_expect(!s.trackingmalloc, 0)) resolveFirst();
        if (!s.tracking) return forward(s.sysmemalign, alignment, size);
        return trackMemalign(alignment, size);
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
        if (s.tracking && block && isOurs(block)) return trackedUsableSize(block);
        return s.sysmalloc_usable_size ? s.sysmalloc_usable_size(block) : 0;
    }

    // The C library's own names. Where the C library itself is the next allocator, they are the
    // entry points above, so that their blocks are counted like any other. Where another
    // allocator stands between us and the C library (one linked ahead of it, or the C library's
    // malloc debugging library), that allocator may build on these names: they lead straight to
    // the C library then, since sending them through us again would never end.
    static void* libc_malloc(size_t size) {
        if (__builtin_expect(!s.trackingmalloc, 0)) resolveFirst();
        if (!s.libcmalloc || s.libcmalloc == s.sysmalloc) return malloc(size);
        return forward(s.libcmalloc, size);
    }

    static void* libc_calloc(size_t count, size_t size) {
        if (s.recursing) return nullptr;
        if (__builtin_expect(!s.trackingmalloc, 0)) resolveFirst();
        if (!s.libccalloc || s.libccalloc == s.syscalloc) return calloc(count, size);
        return forward(s.libccalloc, count, size);
    }

    static void* libc_memalign(size_t alignment, size_t size) {
        if (__builtin_expect(!s.trackingmalloc, 0)) resolveFirst();
        if (!s.libcmemalign || s.libcmemalign == s.sysmemalign) return memalign(alignment, size);
        return forward(s.libcmemalign, alignment, size);
    }

    static void* libc_valloc(size_t size) {
        if (__builtin_expect(!s.trackingmalloc, 0)) resolveFirst();
        if (!s.libcvalloc || s.libcvalloc == s.sysvalloc) return valloc(size);
        return forward(s.libcvalloc, size);
    }

    static void* libc_pvalloc(size_t size) {
        if (__builtin_expect(!s.trackingmalloc, 0)) resolveFirst();
        if (!s.libcpvalloc || s.libcpvalloc == s.syspvalloc) return pvalloc(size);
        return forward(s.libcpvalloc, size);
    }

    // With tracking on, realloc and free tell our blocks from the C library's by the mark; with
    // it off, no block carries a header, and these are the C library's own.
    static void* libc_realloc(void* block, size_t size) {
        if (__builtin_expect(!s.trackingmalloc, 0)) resolveFirst();
        if (s.tracking || !s.libcrealloc) return realloc(block, size);
        return reportedRealloc(s.libcrealloc(block, size), block, size);
    }

    static void libc_free(void* block) {
        if (__builtin_expect(!s.trackingmalloc, 0)) resolveFirst();
        if (s.tracking || !s.libcfree) return free(block);
        s.libcfree(block);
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
        size_t word = headerWord(block);
        size_t mark = markFor(n);
        if (__builtin_expect(word == mark, 1)) {
            Policy::countFreed(n);
            headerWord(block) = 0;
            s.sysfree(static_cast<char*>(block) - kHeaderSize);
            return;
        }
        freeOther(block, word, mark, n);
    }

    static void* track_calloc(size_t count, size_t size) {
        // A block of no bytes, as the C library would give: the header alone, however large the
        // other factor.
        if (count == 0 || size == 0) {
            void* raw = s.syscalloc(1, kHeaderSize);
            if (!raw) return nullptr;
            return finish(raw, 0, kHeaderSize);
        }
        size_t q = callocExtra(count);
        if (size > kSizeMax - q) return outOfRange();
        size_t element = size + q;
        if (element > kSizeMax / count) return outOfRange();
        void* raw = s.syscalloc(count, element);
        if (!raw) return nullptr;
        return finish(raw, 0, count * element);
    }

    static void* track_realloc(void* block, size_t size) {
        if (block && !isOurs(block)) return reallocForeign(block, size);
        if (size > kSizeMax - kHeaderSize) return outOfRange();
        if (block && headerOffset(block) != 0) return moveAligned(block, size);
        size_t n = size + kHeaderSize;
        void* old = block ? static_cast<char*>(block) - kHeaderSize : nullptr;
        size_t oldCount = block ? headerCount(block) : 0;
        // The C library may move the block and release the old place, header and all.
        if (block) headerWord(block) = 0;
        void* raw = s.sysrealloc(old, n);
        if (!raw) {
            // The old block stays the caller's, ours, and counted.
            if (block) headerWord(block) = markFor(oldCount);
            return nullptr;
        }
        if (block) Policy::countFreed(oldCount);
        return finish(raw, 0, n);
    }

  private:
    // When malloc's and free's forwarding pointers lead to our own wrappers, the entry points
    // jump here directly: the wrapper is inlined, one call level less on every tracked block.
    // Each starts on a cache line of its own: where they happened to fall cost tracked blocks
    // beyond the C library's per-thread cache a third more time in alloc_bench from one build
    // to the next.
    __attribute__((noinline, aligned(64))) static void* trackedMalloc(size_t size) {
        return reported(track_malloc(size));
    }
    __attribute__((noinline, aligned(64))) static void trackedFree(void* block) {
        track_free(block);
    }

    // Out of line, so that the entry points' common path stays a test and a jump.
    __attribute__((noinline, cold)) static void resolveFirst() { lookupNextMallocs(); }

    static void* reported(void* result) {
        if (__builtin_expect(!result, 0)) report();
        return result;
    }

    // A zero-size realloc that the next allocator answers by releasing the block and returning
    // null has not run out of anything: no report for it.
    static void* reportedRealloc(void* result, void* block, size_t size) {
        if (__builtin_expect(!result, 0) && !(block && size == 0)) report();
        return result;
    }

    // The report must not change errno: the caller gets null and reads the reason from errno,
    // which the next allocator (or outOfRange) set to ENOMEM, whatever became of the report.
    __attribute__((noinline)) static void report() {
        int saved = errno;
        Policy::outOfMemory();
        errno = saved;
    }

    template <class Fn>
    static void resolve(const char* name, Fn& slot) {
        if (!slot) slot = reinterpret_cast<Fn>(Policy::lookup(name));
        if (slot && Policy::isOwnEntry(name, reinterpret_cast<void*>(slot))) Policy::fail();
    }

    // The __libc_ names are optional: absent, or found only as our own, they are not used.
    template <class Fn>
    static void resolveLibc(const char* name, Fn& slot) {
        if (!slot) slot = reinterpret_cast<Fn>(Policy::lookup(name));
        if (slot && Policy::isOwnEntry(name, reinterpret_cast<void*>(slot))) slot = nullptr;
    }

    // A size that cannot be expressed fails like an exhausted allocator.
    static void* outOfRange() {
        errno = ENOMEM;
        return nullptr;
    }

    // Writes the header just before `raw` + offset + kHeaderSize and counts the block. `shift`
    // is the alignment's shift when the header is offset, else 0.
    static void* finish(void* raw, size_t shift, size_t n) {
        size_t offset = shift == 0 ? 0 : (size_t{1} << shift) - kHeaderSize;
        void* block = static_cast<char*>(raw) + offset + kHeaderSize;
        headerCount(block) = n;
        headerWord(block) = markFor(n) | shift;
        Policy::countAllocated(n);
        return block;
    }

    // free of a block that is not a plain one of ours: an aligned one, or one that never passed
    // through us, which goes uncounted to the C library.
    __attribute__((noinline)) static void freeOther(void* block, size_t word, size_t mark,
                                                    size_t n) {
        if ((word & ~kShiftMask) != mark) {
            (s.libcfree ? s.libcfree : s.sysfree)(block);
            return;
        }
        Policy::countFreed(n);
        size_t offset = headerOffset(block);
        headerWord(block) = 0;
        s.sysfree(static_cast<char*>(block) - kHeaderSize - offset);
    }

    __attribute__((noinline)) static void* reallocForeign(void* block, size_t size) {
        return (s.libcrealloc ? s.libcrealloc : s.sysrealloc)(block, size);
    }

    // A block aligned to `alignment`, a power of two: over-allocate by one alignment step and
    // put the header just before the first aligned address past the start.
    static void* trackAligned(size_t alignment, size_t size) {
        if (alignment <= kHeaderSize) return track_malloc(size);
        if (!s.sysmemalign || size > kSizeMax - alignment) return outOfRange();
        size_t n = size + alignment;
        void* raw = s.sysmemalign(alignment, n);
        if (!raw) return nullptr;
        return finish(raw, static_cast<size_t>(__builtin_ctzll(alignment)), n);
    }

    // memalign as the C library answers it: a non-power of two is rounded up, an impossible one
    // refused.
    static void* trackMemalign(size_t alignment, size_t size) {
        if (alignment > kSizeMax / 2 + 1) {
            errno = EINVAL;
            return nullptr;
        }
        size_t rounded = 1;
        while (rounded < alignment) rounded <<= 1;
        return reported(trackAligned(rounded, size));
    }

    // Whether the next allocator's aligned_alloc takes an alignment that is not a power of two
    // (some C libraries round it up as memalign does, others refuse it): asked with a block of
    // one byte, so that tracking on answers as tracking off would. Refused: errno says why.
    __attribute__((noinline, cold)) static bool nextAcceptsAlignment(size_t alignment) {
        if (!s.sysaligned_alloc) {
            errno = EINVAL;
            return false;
        }
        void* probe = s.sysaligned_alloc(alignment, 1);
        if (!probe) return false;
        s.sysfree(probe);
        return true;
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
        if (rc == ENOMEM) report();
        return rc;
    }

    template <class Fn, class... Args>
    static void* forward(Fn fn, Args... args) {
        if (!fn) return outOfRange();
        void* result = fn(args...);
        if (!result && errno == ENOMEM) report();
        return result;
    }

    static size_t pageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
};

}  // namespace alloc
}  // namespace zl
