/*
 * Runs the interposer's core against a simulated next allocator and checks headers, accounting,
 * error reports and the route each block takes. Fake is both the core's policy and the allocator
 * behind it: its lookup hands out functions that note raw blocks in `live` and leave the real work
 * to the process's own allocator. Both sides keep static state, so the fixture resets both around
 * a test, and tests that loop over configurations reset both again. Switches in Fake have to be
 * set before the first core call or track(), because the core resolves its pointers and takes the
 * tracking decision once.
 */
#include "interposer_core.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace {

using zl::alloc::kHeaderSize;

// Thrown by Fake::fail in place of ending the process, so that a test can expect it. The exception
// can leave the core in the middle of resolving, with `recursing` still set, so Core::reset() has
// to come before the next use.
struct Aborted {};

// Records what the core asks of the allocator behind it and of the accounting.
struct Fake {
    // Maps the raw start of each block to the bytes requested for it. With tracking on, the
    // caller's pointer lies at least kHeaderSize further, so finding a caller's pointer here shows
    // that no header was added.
    static inline std::map<void*, size_t> live;  // raw blocks handed out by the next allocator
    static inline std::vector<std::string> errors;
    // Set by made() even when the result is null, so a value still at zero after a call shows that
    // malloc, calloc or realloc was not reached.
    static inline size_t lastRequest = 0;
    // Counts null pointers too, which tells a null passed on from one the core dropped.
    static inline int freeCalls = 0;
    static inline bool failAllocations = false;
    static inline int tracking = 0;
    static inline std::vector<size_t> allocated, freed;
    static inline int outOfMemoryReports = 0;
    // Names, one at a time: lookup returns null for `missing`, and isOwnEntry claims `own` as our
    // exported entry.
    static inline std::string missing, own;
    static inline bool reenterDuringLookup = false;
    // Starts non-null, so that a null found here later proves calloc was really called during a
    // lookup and answered null.
    static inline void* callocDuringLookup = reinterpret_cast<void*>(1);
    static inline bool roundsAlignment = false;   // aligned_alloc takes any alignment
    static inline bool allocatorBetween = false;  // __libc_ names differ from the next malloc
    static inline std::vector<void*> libcFrees, libcReallocs, libcMallocs;
    static inline int outOfMemoryErrno = 0;  // what the report leaves in errno

    // Forgets the blocks in `live` without freeing them and leaves the core's pointers alone, so
    // release blocks first and pair this with Core::reset().
    static void reset() {
        live.clear();
        errors.clear();
        lastRequest = 0;
        freeCalls = 0;
        failAllocations = false;
        tracking = 0;
        allocated.clear();
        freed.clear();
        outOfMemoryReports = 0;
        missing.clear();
        own.clear();
        reenterDuringLookup = false;
        callocDuringLookup = reinterpret_cast<void*>(1);
        roundsAlignment = false;
        allocatorBetween = false;
        libcFrees.clear();
        libcReallocs.clear();
        libcMallocs.clear();
        outOfMemoryErrno = 0;
    }

    // An allocator that fails sets errno, as the C library does.
    static void* failed() {
        // The core hands the next allocator's errno on unchanged for malloc, calloc and realloc;
        // without this line the checks for ENOMEM would see whatever was there before.
        errno = ENOMEM;
        return nullptr;
    }

    // Common end of the allocating functions: the request is noted in any case, but only a real
    // block enters `live`.
    static void* made(void* p, size_t n) {
        lastRequest = n;
        if (p) live[p] = n;
        return p;
    }
    static void* nextMalloc(size_t n) {
        return made(failAllocations ? failed() : std::malloc(n), n);
    }
    static void* nextCalloc(size_t c, size_t n) {
        // The product is recorded because the core's header count for a calloc block is likewise
        // count times the enlarged element.
        return made(failAllocations ? failed() : std::calloc(c, n), c * n);
    }
    // A block the C library takes back (and may hand out again) must not keep our mark: a
    // foreign block placed there later would be taken for ours.
    static void checkUnmarked(void* p, const char* what) {
        // The size check keeps the read inside the block: the header of a plain block fills the
        // first kHeaderSize bytes of the raw allocation. Callers must come here before erasing the
        // entry from `live` and before releasing the memory, since both are read.
        auto it = live.find(p);
        if (tracking && it != live.end() && it->second >= kHeaderSize &&
            zl::alloc::isOurs(static_cast<char*>(p) + kHeaderSize)) {
            errors.push_back(std::string(what) + " of a block that still carries our mark");
        }
    }
    static void* nextRealloc(void* p, size_t n) {
        // Returns before `live` is touched: a failed realloc leaves the old block valid and still
        // owned by the caller.
        if (failAllocations) return made(failed(), n);
        checkUnmarked(p, "realloc");
        // Erasing nothing means the core passed an address that is no raw start, such as one with
        // the header offset miscounted. Null is let through because realloc then acts as malloc.
        if (p && !live.erase(p)) errors.push_back("realloc of a block not from us");
        return made(std::realloc(p, n), n);
    }
    static void nextFree(void* p) {
        ++freeCalls;
        checkUnmarked(p, "free");
        // The error is only recorded here and is raised by TearDown, since this runs deep inside a
        // core call.
        if (p && !live.erase(p)) errors.push_back("free of a block not from us");
        std::free(p);
    }
    static int nextPosixMemalign(void** out, size_t a, size_t n) {
        // posix_memalign gives its error as the return value, so errno is not set here;
        // nextMemalign does that for its own callers.
        if (failAllocations) return ENOMEM;
        int rc = posix_memalign(out, a, n);
        if (rc == 0) made(*out, n);
        return rc;
    }
    // Tracked blocks aligned beyond the header's width come from here, whichever entry point was
    // called, because the core over-allocates through memalign.
    static void* nextMemalign(size_t a, size_t n) {
        void* p = nullptr;
        int rc = nextPosixMemalign(&p, a, n);
        if (rc == 0) return p;
        errno = rc;
        return nullptr;
    }
    // Serves as pvalloc in the lookup table as well, without rounding the size up; with tracking
    // on, the core rounds it before asking memalign.
    static void* nextValloc(size_t n) { return nextMemalign(4096, n); }
    // Either like Debian 12's C library (any alignment, rounded up to a power of two) or like
    // later ones (EINVAL for anything but a power of two).
    static void* nextAlignedAlloc(size_t a, size_t n) {
        // Zero needs its own test because 0 & (a - 1) is 0, as for a power of two. For 24 the
        // expression is 24 & 23 = 16, so it is not one.
        if (a == 0 || (a & (a - 1))) {
            if (!roundsAlignment) {
                errno = EINVAL;
                return nullptr;
            }
            // Smallest power of two not below the request: 48 gives 64, and 0 gives 1.
            size_t rounded = 1;
            while (rounded < a) rounded <<= 1;
            a = rounded;
        }
        // posix_memalign refuses alignments below the pointer size, so a rounded 1, 2 or 4 is
        // raised to it.
        return nextMemalign(a < sizeof(void*) ? sizeof(void*) : a, n);
    }
    // The C library's own names: recorded, so that tests see which blocks went where. Fixtures
    // that are not real blocks are only recorded.
    static void libcFree(void* p) {
        // Recorded before the release, so that an address which was never a raw block still shows
        // up in the list.
        libcFrees.push_back(p);
        if (live.count(p)) nextFree(p);
    }
    static void* libcRealloc(void* p, size_t n) {
        libcReallocs.push_back(p);
        // Going on through nextRealloc keeps `live` in step when the block moves.
        return nextRealloc(p, n);
    }
    static void* libcMalloc(size_t n) {
        void* p = nextMalloc(n);
        libcMallocs.push_back(p);
        return p;
    }
    // at() throws for an address that was not handed out, so a tracked block wrongly sent here
    // fails at once instead of giving a plausible size.
    static size_t nextUsableSize(void* p) { return p ? live.at(p) : 0; }

    // Only declared here: the body calls Core, which can be named only once Fake is complete.
    static void* lookup(const char* name);
    static bool isOwnEntry(const char* name, void*) { return own == name; }
    static int trackingEnabled() { return tracking; }
    static void countAllocated(size_t n) { allocated.push_back(n); }
    static void countFreed(size_t n) { freed.push_back(n); }
    static void outOfMemory() {
        ++outOfMemoryReports;
        if (outOfMemoryErrno) errno = outOfMemoryErrno;
    }
    [[noreturn]] static void fail() { throw Aborted{}; }
};

using Core = zl::alloc::Interposer<Fake>;

// Stands in for dlsym, including its habit of allocating while it works, and runs once for each
// name the core resolves.
void* Fake::lookup(const char* name) {
    // The first name is looked up before any pointer is set, so this malloc enters the resolver
    // again, finds `recursing` set and ends in fail().
    if (reenterDuringLookup) Core::malloc(1);
    // The core must answer null here without starting another resolution. Each lookup overwrites
    // the result, so the last one remains.
    callocDuringLookup = Core::calloc(1, 1);
    if (missing == name) return nullptr;
    // The core compares pointers to decide whether the C library is the next allocator, so
    // __libc_malloc shares malloc's function unless allocatorBetween is set. __libc_free and
    // __libc_realloc always have functions of their own, which lets tests see that a block took
    // that route.
    const std::map<std::string, void*> table = {
        {"malloc", reinterpret_cast<void*>(&nextMalloc)},
        {"calloc", reinterpret_cast<void*>(&nextCalloc)},
        {"realloc", reinterpret_cast<void*>(&nextRealloc)},
        {"free", reinterpret_cast<void*>(&nextFree)},
        {"posix_memalign", reinterpret_cast<void*>(&nextPosixMemalign)},
        {"aligned_alloc", reinterpret_cast<void*>(&nextAlignedAlloc)},
        {"memalign", reinterpret_cast<void*>(&nextMemalign)},
        {"valloc", reinterpret_cast<void*>(&nextValloc)},
        {"pvalloc", reinterpret_cast<void*>(&nextValloc)},
        {"malloc_usable_size", reinterpret_cast<void*>(&nextUsableSize)},
        {"__libc_malloc", allocatorBetween ? reinterpret_cast<void*>(&libcMalloc)
                                           : reinterpret_cast<void*>(&nextMalloc)},
        {"__libc_calloc", reinterpret_cast<void*>(&nextCalloc)},
        {"__libc_realloc", reinterpret_cast<void*>(&libcRealloc)},
        {"__libc_free", reinterpret_cast<void*>(&libcFree)},
        {"__libc_memalign", reinterpret_cast<void*>(&nextMemalign)},
        {"__libc_valloc", reinterpret_cast<void*>(&nextValloc)},
        {"__libc_pvalloc", reinterpret_cast<void*>(&nextValloc)},
    };
    // An unlisted name throws, so a name added to the core's resolver needs an entry in this table
    // too.
    return table.at(name);
}

// Telling a foreign block from ours reads the two words before it, which the C library keeps as
// its chunk header; the sanitizer's allocator keeps a redzone there instead, and reports the read.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_ASAN() \
    GTEST_SKIP() << "the sanitizer's allocator has no chunk header before its blocks"
#else
// Expands to an empty statement, so the semicolon after the macro fits in both builds.
#define SKIP_UNDER_ASAN() (void)0
#endif

// Gives each test a fresh core and a fresh Fake, and afterwards fails any test that leaves a block
// behind or misused the next allocator.
class InterposerCore : public ::testing::Test {
  protected:
    void SetUp() override {
        Core::reset();
        Fake::reset();
    }
    void TearDown() override {
        // The streamed message is evaluated only when the check fails, so front() is not called on
        // an empty vector.
        EXPECT_TRUE(Fake::errors.empty()) << Fake::errors.front();
        EXPECT_TRUE(Fake::live.empty()) << Fake::live.size() << " blocks left";
        Core::reset();
    }
    // The switch must be set before resolving: the core stores it then and does not change it
    // afterwards.
    static void track() {
        Fake::tracking = 1;
        Core::lookupNextMallocs();
    }
    // Valid only for blocks that carry our header, since it reads the word just before the
    // pointer.
    static size_t header(void* p) { return zl::alloc::headerCount(p); }
    static bool zeroed(void* p, size_t n) {
        auto* b = static_cast<unsigned char*>(p);
        return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
    }
    static size_t sum(const std::vector<size_t>& v) {
        // The start value fixes the type of the sum: a plain 0 would add up in int.
        return std::accumulate(v.begin(), v.end(), size_t{0});
    }
};

// Expected values depend on the header width: 16 bytes on x86_64, 8 on armhf.
constexpr size_t byWidth(size_t if16, size_t if8) {
    return kHeaderSize == 16 ? if16 : if8;
}

// On x86_64 the counts are 16 for malloc(0), 116 for the grown block and 16 after shrinking, so
// 148 bytes are counted in and, at the end, 148 out.
TEST_F(InterposerCore, MallocReallocAndFreeCarryTheHeaderAndReportIt) {
    track();
    void* empty = Core::malloc(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(header(empty), kHeaderSize);
    EXPECT_EQ(Fake::allocated, std::vector<size_t>{kHeaderSize});
    EXPECT_EQ(reinterpret_cast<uintptr_t>(empty) % kHeaderSize, 0u);

    void* grown = Core::realloc(nullptr, 100);  // like malloc: no release report
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(header(grown), 100 + kHeaderSize);
    EXPECT_TRUE(Fake::freed.empty());
    std::memset(grown, 'x', 100);

    // The next allocator is asked for the header's bytes, not for zero, so it has no reason to
    // release the block and return null.
    void* shrunk = Core::realloc(grown, 0);  // a header-only block, not a release
    ASSERT_NE(shrunk, nullptr);
    EXPECT_EQ(header(shrunk), kHeaderSize);
    EXPECT_EQ(Fake::freed, std::vector<size_t>{100 + kHeaderSize});
    EXPECT_EQ(Fake::allocated.back(), kHeaderSize);

    int calls = Fake::freeCalls;
    // track_free returns on null before it reads a header, as there is nothing in front of a null
    // pointer to read.
    Core::free(nullptr);  // nothing reported, next allocator not called
    EXPECT_EQ(Fake::freeCalls, calls);
    EXPECT_EQ(Fake::freed.size(), 1u);

    Core::free(empty);
    Core::free(shrunk);
    EXPECT_EQ(sum(Fake::allocated), sum(Fake::freed));
    EXPECT_EQ(Fake::allocated.size(), Fake::freed.size());
    EXPECT_EQ(Fake::outOfMemoryReports, 0);
}

// The next allocator moves header and content together, and both the old and the new block start
// kHeaderSize after the raw start, so the ten bytes need no further copy.
TEST_F(InterposerCore, ReallocKeepsTheContent) {
    track();
    auto* p = static_cast<char*>(Core::malloc(10));
    std::memcpy(p, "0123456789", 10);
    p = static_cast<char*>(Core::realloc(p, 5000));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, 10), "0123456789");
    Core::free(p);
}

TEST_F(InterposerCore, CallocEnlargesSmallCountsToHoldTheHeaderAndZeroesTheArea) {
    track();
    const size_t max = SIZE_MAX;
    struct Case {
        size_t count, size;
        size_t elements;  // what the next allocator is asked for: elements x elementSize
        size_t elementSize;
    };
    // Worked for 3 x 10 with a 16-byte header: each element grows by (16 + 2) / 3 = 6 bytes, so 3
    // x 16 = 48 bytes are requested, enough for the 30 asked for plus the header.
    const Case cases[] = {
        {1, 10, 1, 10 + kHeaderSize},
        {2, 10, 2, 10 + kHeaderSize / 2},
        {3, 10, 3, byWidth(16, 13)},  // q = 6 (16) or 3 (8)
        {100, 7, 100, 8},
        // No bytes asked for, whatever the other factor: the header alone, as the C library
        // gives a block for these too.
        {0, 10, 1, kHeaderSize},
        {5, 0, 1, kHeaderSize},
        {kHeaderSize, 0, 1, kHeaderSize},
        {0, 64 << 20, 1, kHeaderSize},
        {0, max, 1, kHeaderSize},
        {max, 0, 1, kHeaderSize},
    };
    for (const Case& c : cases) {
        // Cleared for each case so that the comparison below sees a single entry; `freed` keeps
        // growing, which is why only its last entry is read.
        Fake::allocated.clear();
        void* p = Core::calloc(c.count, c.size);
        ASSERT_NE(p, nullptr) << c.count << "x" << c.size;
        size_t n = c.elements * c.elementSize;
        EXPECT_EQ(Fake::lastRequest, n) << c.count << "x" << c.size;
        EXPECT_EQ(header(p), n) << c.count << "x" << c.size;
        EXPECT_EQ(Fake::allocated, std::vector<size_t>{n});
        EXPECT_GE(n, c.count * c.size + kHeaderSize);
        // The header takes the first bytes of the zeroed area, and the caller's part after it must
        // still be untouched.
        EXPECT_TRUE(zeroed(p, c.count * c.size));
        Core::free(p);
        EXPECT_EQ(Fake::freed.back(), n);
    }
    EXPECT_EQ(Fake::outOfMemoryReports, 0);
}

TEST_F(InterposerCore, SizesThatOverflowFailLikeAnExhaustedAllocator) {
    track();
    // A live block for the realloc case; it must come through the refused call unharmed and
    // uncounted as released.
    void* held = Core::malloc(8);
    Fake::allocated.clear();
    const size_t max = SIZE_MAX;
    struct Case {
        const char* what;
        void* (*call)(void*);
    };
    // A lambda with captures does not convert to a function pointer, and a static variable can be
    // used without capturing it.
    static void* heldBlock;
    heldBlock = held;
    // Each size lies beyond a different check. For calloc(2, max / 2) the element becomes max / 2
    // + 8 with a 16-byte header, more than max / 2, so the product is refused before it can wrap.
    // For aligned_alloc, max - 8 exceeds max - 64, the largest size that leaves room for one
    // alignment step.
    const Case cases[] = {
        {"malloc(max)", [](void*) { return Core::malloc(max); }},
        {"malloc(max - header + 1)", [](void*) { return Core::malloc(max - kHeaderSize + 1); }},
        {"calloc(1, max)", [](void*) { return Core::calloc(1, max); }},
        {"calloc(2, max / 2)", [](void*) { return Core::calloc(2, max / 2); }},
        {"calloc(max, 2)", [](void*) { return Core::calloc(max, 2); }},
        {"realloc(p, max)", [](void*) { return Core::realloc(heldBlock, max); }},
        {"aligned_alloc(64, max - 8)", [](void*) { return Core::aligned_alloc(64, max - 8); }},
        {"pvalloc(max)", [](void*) { return Core::pvalloc(max); }},
    };
    int reports = 0;
    for (const Case& c : cases) {
        // Zeroed before each call, so that any request reaching the next allocator's malloc,
        // calloc or realloc shows below.
        Fake::lastRequest = 0;
        errno = 0;
        EXPECT_EQ(c.call(nullptr), nullptr) << c.what;
        EXPECT_EQ(errno, ENOMEM) << c.what;
        // The pre-increment demands exactly one more report for each call, neither none nor two.
        EXPECT_EQ(Fake::outOfMemoryReports, ++reports) << c.what;
        EXPECT_EQ(Fake::lastRequest, 0u) << c.what << ": reached the next allocator";
    }
    EXPECT_TRUE(Fake::allocated.empty());
    EXPECT_TRUE(Fake::freed.empty());  // the held block was not released by the failed realloc
    Core::free(held);
}

TEST_F(InterposerCore, AFailedReallocLeavesTheBlockValidAndCountedOnce) {
    track();
    auto* p = static_cast<char*>(Core::malloc(10));
    // Five bytes include the terminator that EXPECT_STREQ relies on.
    std::memcpy(p, "keep", 5);
    Fake::failAllocations = true;
    // The core clears the mark before asking the next allocator and has to put it back when that
    // fails.
    EXPECT_EQ(Core::realloc(p, 1000), nullptr);
    EXPECT_EQ(Fake::outOfMemoryReports, 1);
    EXPECT_TRUE(Fake::freed.empty());
    Fake::failAllocations = false;
    EXPECT_STREQ(p, "keep");
    // Without the restored mark this would pass for a foreign block and go uncounted to the C
    // library, leaving the two sums unequal.
    Core::free(p);
    EXPECT_EQ(sum(Fake::allocated), sum(Fake::freed));
}

TEST_F(InterposerCore, ANullFromTheNextAllocatorIsReportedOncePerCall) {
    for (int tracking : {0, 1}) {
        SCOPED_TRACE(tracking ? "tracking on" : "tracking off");
        // The core fixes its mode at the first resolution, so each round needs both resets before
        // its switches are set.
        Core::reset();
        Fake::reset();
        Fake::tracking = tracking;
        Fake::failAllocations = true;
        EXPECT_EQ(Core::malloc(10), nullptr);
        EXPECT_EQ(Core::calloc(2, 10), nullptr);
        EXPECT_EQ(Core::realloc(nullptr, 10), nullptr);
        void* p = nullptr;
        EXPECT_EQ(Core::posix_memalign(&p, 64, 10), ENOMEM);
        // One report for each of the four calls. In the posix_memalign call it follows the
        // returned ENOMEM with tracking off and the null block with tracking on.
        EXPECT_EQ(Fake::outOfMemoryReports, 4);
        EXPECT_TRUE(Fake::allocated.empty());
    }
}

TEST_F(InterposerCore, AlignedBlocksAreAlignedAndSafeToFreeAndReallocate) {
    track();
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    struct Case {
        const char* what;
        size_t alignment;
        void* (*make)(size_t alignment, size_t size);
    };
    // `alignment` is what the result must satisfy, which need not be what is asked for: the 48
    // case ignores its parameter and expects 64. Alignments up to the header's width give plain
    // blocks, larger ones a header set further into the allocation.
    const Case cases[] = {
        {"posix_memalign 8", 8,
         [](size_t a, size_t n) {
             void* p = nullptr;
             return Core::posix_memalign(&p, a, n) == 0 ? p : nullptr;
         }},
        {"posix_memalign 64", 64,
         [](size_t a, size_t n) {
             void* p = nullptr;
             return Core::posix_memalign(&p, a, n) == 0 ? p : nullptr;
         }},
        {"aligned_alloc 32", 32, [](size_t a, size_t n) { return Core::aligned_alloc(a, n); }},
        {"aligned_alloc 16", 16, [](size_t a, size_t n) { return Core::aligned_alloc(a, n); }},
        {"memalign 256", 256, [](size_t a, size_t n) { return Core::memalign(a, n); }},
        {"memalign 48 rounds up to 64", 64, [](size_t, size_t n) { return Core::memalign(48, n); }},
        {"valloc", page, [](size_t, size_t n) { return Core::valloc(n); }},
        {"pvalloc", page, [](size_t, size_t n) { return Core::pvalloc(n); }},
    };
    for (const Case& c : cases) {
        for (bool viaRealloc : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (viaRealloc ? ", then realloc" : ", then free"));
            Fake::allocated.clear();
            Fake::freed.clear();
            auto* p = static_cast<char*>(c.make(c.alignment, 100));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u);
            // For alignment 64 on x86_64, 100 bytes are requested as 164, the header starts at
            // offset 48 and the block at 64, which leaves 164 - 48 - 16 = 100.
            EXPECT_GE(Core::malloc_usable_size(p), 100u);
            ASSERT_EQ(Fake::allocated.size(), 1u);
            EXPECT_EQ(header(p), Fake::allocated[0]);
            std::memset(p, 'a', 100);
            if (viaRealloc) {
                // An over-aligned block is copied into a plain one and then released. Only the
                // smaller of old usable size and new size is copied, so for pvalloc, whose page is
                // longer than 200 bytes, the new size is the limit.
                p = static_cast<char*>(Core::realloc(p, 200));
                ASSERT_NE(p, nullptr);
                EXPECT_EQ(std::string(p, 100), std::string(100, 'a'));
            }
            Core::free(p);
            EXPECT_EQ(sum(Fake::allocated), sum(Fake::freed));
        }
    }
    EXPECT_EQ(Fake::outOfMemoryReports, 0);
}

TEST_F(InterposerCore, InvalidAlignmentsAreRefusedWithoutAnOutOfMemoryReport) {
    track();
    void* p = nullptr;
    EXPECT_EQ(Core::posix_memalign(&p, 3, 10), EINVAL);
    // Half a pointer's size is a power of two but no multiple of the pointer size, so it tests the
    // second condition alone.
    EXPECT_EQ(Core::posix_memalign(&p, sizeof(void*) / 2, 10), EINVAL);
    errno = 0;
    // The core does not judge 24 itself: it asks the next allocator for one byte at that
    // alignment, and Fake refuses by default.
    EXPECT_EQ(Core::aligned_alloc(24, 10), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // SIZE_MAX / 2 + 1 is the largest power of two a size_t holds. One more cannot be rounded up,
    // so it must be refused before the rounding loop, which would shift to zero and never end.
    EXPECT_EQ(Core::memalign(SIZE_MAX / 2 + 2, 10), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Fake::outOfMemoryReports, 0);
    EXPECT_TRUE(Fake::allocated.empty());
}

TEST_F(InterposerCore, AFailedAllocationLeavesErrnoAtEnomemWhateverTheReportDid) {
    for (int tracking : {0, 1}) {
        SCOPED_TRACE(tracking ? "tracking on" : "tracking off");
        Core::reset();
        Fake::reset();
        Fake::tracking = tracking;
        Core::lookupNextMallocs();
        // Allocated before failures are switched on, as realloc needs a real block to fail on. It
        // stays valid after that failure and is freed at the end of the round.
        void* held = Core::malloc(8);
        Fake::failAllocations = true;
        Fake::outOfMemoryErrno = EBADF;  // the report's write failed
        struct Case {
            const char* what;
            void* (*call)(void*);
        };
        const Case cases[] = {
            {"malloc", [](void*) { return Core::malloc(100); }},
            {"calloc", [](void*) { return Core::calloc(10, 10); }},
            {"realloc", [](void* p) { return Core::realloc(p, 100); }},
            {"aligned_alloc", [](void*) { return Core::aligned_alloc(64, 100); }},
            {"memalign", [](void*) { return Core::memalign(64, 100); }},
            {"valloc", [](void*) { return Core::valloc(100); }},
            {"malloc beyond any size", [](void*) { return Core::malloc(SIZE_MAX); }},
        };
        int reports = 0;
        for (const Case& c : cases) {
            // Cleared so that an ENOMEM left by the previous case cannot pass for this one's.
            errno = 0;
            EXPECT_EQ(c.call(held), nullptr) << c.what;
            EXPECT_EQ(errno, ENOMEM) << c.what;
            EXPECT_EQ(Fake::outOfMemoryReports, ++reports) << c.what;
        }
        Fake::failAllocations = false;
        Core::free(held);
    }
}

TEST_F(InterposerCore, AlignedAllocAnswersAsTheAllocatorBehindItInBothModes) {
    // Alignments that are not powers of two: one C library rounds them up as memalign does,
    // another refuses them. Tracking on must give the same answer as the allocator itself.
    const size_t odd[] = {0, 3, 24, 48, 100};
    // The four rounds pair both kinds of next allocator with both modes; within a pair of modes
    // the answers must agree.
    for (bool rounds : {true, false}) {
        for (int tracking : {0, 1}) {
            SCOPED_TRACE(std::string(rounds ? "rounding" : "refusing") + " allocator, tracking " +
                         (tracking ? "on" : "off"));
            Core::reset();
            Fake::reset();
            Fake::roundsAlignment = rounds;
            Fake::tracking = tracking;
            for (size_t alignment : odd) {
                errno = 0;
                auto* p = static_cast<char*>(Core::aligned_alloc(alignment, 100));
                if (!rounds) {
                    EXPECT_EQ(p, nullptr) << alignment;
                    EXPECT_EQ(errno, EINVAL) << alignment;
                    if (p) Core::free(p);
                    continue;
                }
                ASSERT_NE(p, nullptr) << alignment;
                // Smallest power of two not below the request: 0 gives 1, 3 gives 4, 24 gives 32,
                // 48 gives 64 and 100 gives 128.
                size_t expected = 1;
                while (expected < alignment) expected <<= 1;
                EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % expected, 0u) << alignment;
                std::memset(p, 'a', 100);
                Core::free(p);
            }
            EXPECT_EQ(Fake::outOfMemoryReports, 0);
            EXPECT_EQ(sum(Fake::allocated), sum(Fake::freed));
            // Five with rounding and tracking: the one-byte probe made for each odd alignment goes
            // straight to the next allocator and back, so it must not be counted.
            EXPECT_EQ(Fake::allocated.size(), rounds && tracking ? std::size(odd) : 0u);
        }
    }
}

// Blocks that never passed through the frame: the C library's own, as a library opened with
// RTLD_DEEPBIND or a caller of __libc_malloc gets them.
TEST_F(InterposerCore, ABlockFromTheCLibraryItselfGoesUncountedBackToIt) {
    // The mark check reads the two words in front of blocks that have no header of ours.
    SKIP_UNDER_ASAN();
    track();
    void* held = Core::malloc(40);  // one of ours alongside, which must stay ours
    // Drops the entry for `held`, so that anything counted from here on would come from a foreign
    // block.
    Fake::allocated.clear();
    struct Case {
        const char* what;
        void* (*make)();
    };
    // These call Fake directly and so bypass the core, which first meets the blocks in
    // malloc_usable_size, realloc or free.
    const Case cases[] = {
        {"malloc", [] { return Fake::nextMalloc(100); }},
        {"malloc of nothing", [] { return Fake::nextMalloc(0); }},
        {"memalign 64", [] { return Fake::nextMemalign(64, 100); }},
        {"valloc", [] { return Fake::nextValloc(100); }},
        {"calloc of 1 MiB", [] { return Fake::nextCalloc(1, 1 << 20); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fake::libcFrees.clear();
        Fake::libcReallocs.clear();
        void* p = c.make();
        ASSERT_NE(p, nullptr);
        // No mark is found, so the question goes to the next allocator, which looks up the raw
        // address itself.
        EXPECT_GE(Core::malloc_usable_size(p), Fake::live.at(p));
        void* moved = Core::realloc(p, 5000);
        ASSERT_NE(moved, nullptr);
        EXPECT_EQ(Fake::libcReallocs, std::vector<void*>{p});
        EXPECT_EQ(Fake::lastRequest, 5000u);  // no header added: it stays the C library's
        Core::free(moved);
        EXPECT_EQ(Fake::libcFrees, std::vector<void*>{moved});
        // A second block goes to free without a realloc before it, so both ways back are covered
        // for each kind of allocation.
        void* again = c.make();
        Core::free(again);
        EXPECT_EQ(Fake::libcFrees.back(), again);
    }
    EXPECT_TRUE(Fake::allocated.empty());
    EXPECT_TRUE(Fake::freed.empty());
    EXPECT_EQ(Fake::outOfMemoryReports, 0);
    Core::free(held);
    // Only the core's own block is counted: 40 bytes plus its header.
    EXPECT_EQ(Fake::freed, std::vector<size_t>{40 + kHeaderSize});
    EXPECT_TRUE(Fake::libcFrees.back() != held);
}

TEST_F(InterposerCore, WhatLiesBeforeAForeignBlockIsNotTakenForAHeader) {
    track();
    // A foreign block at `block`, with the words before it (the C library's chunk header, the
    // first of which may hold the end of the neighbour's data) filled in various ways.
    auto* area = static_cast<char*>(Fake::nextMalloc(256));
    // 64 bytes into the area, so the two words in front are memory the test owns and may
    // overwrite.
    void* block = area + 64;
    struct Case {
        const char* what;
        size_t word, count;
    };
    // Zeros cannot match because a mark has its top bit set. The last case is a well-formed mark
    // beside the wrong count, and it must fail because the mark is recomputed from the count found
    // next to it.
    const Case cases[] = {
        {"zeros", 0, 0},
        {"a chunk size after zeros", 0, 0x31},
        {"all ones", SIZE_MAX, SIZE_MAX},
        {"the mark of another count", zl::alloc::markFor(0x41), 0x31},
    };
    for (const Case& c : cases) {
        zl::alloc::headerWord(block) = c.word;
        zl::alloc::headerCount(block) = c.count;
        Fake::libcFrees.clear();
        // `block` is no raw start, so libcFree records it and releases nothing, and the same
        // address can serve the next case.
        Core::free(block);
        EXPECT_EQ(Fake::libcFrees, std::vector<void*>{block}) << c.what;
        EXPECT_TRUE(Fake::freed.empty()) << c.what;
    }
    // The same bytes written by us: taken for ours.
    zl::alloc::headerCount(block) = 0x31;
    zl::alloc::headerWord(block) = zl::alloc::markFor(0x31);
    EXPECT_TRUE(zl::alloc::isOurs(block));
    // The area goes back by its raw start, directly to Fake; `block` only looked like an
    // allocation.
    Fake::nextFree(area);
}

TEST_F(InterposerCore, TheCLibraryNamesLeadThroughTheFrame) {
    track();
    // The C library is the next allocator: its names are our entry points, counted alike.
    void* a = Core::libc_malloc(100);
    void* b = Core::libc_calloc(2, 50);
    void* c = Core::libc_memalign(64, 100);
    // All three calls were forwarded to the ordinary entry points, because the functions found
    // under both names are the same.
    EXPECT_EQ(Fake::allocated.size(), 3u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % 64, 0u);
    a = Core::libc_realloc(a, 300);
    Core::free(a);
    Core::libc_free(b);
    Core::libc_free(c);
    // Blocks from either family may be released through the other, as the mark and not the
    // function called decides the route.
    Core::libc_free(Core::malloc(10));
    EXPECT_EQ(sum(Fake::allocated), sum(Fake::freed));
    EXPECT_EQ(Fake::allocated.size(), Fake::freed.size());
    // Nothing took the foreign route, so each block above was recognised by its mark.
    EXPECT_TRUE(Fake::libcFrees.empty());
    Core::libc_free(nullptr);
    EXPECT_EQ(Fake::outOfMemoryReports, 0);
}

TEST_F(InterposerCore, WithAnAllocatorBetweenTheCLibraryNamesGoStraightToTheCLibrary) {
    SKIP_UNDER_ASAN();
    // An allocator between us and the C library (its malloc debugging library, say) builds on
    // __libc_malloc: leading that through us again would never end.
    for (int tracking : {0, 1}) {
        SCOPED_TRACE(tracking ? "tracking on" : "tracking off");
        Core::reset();
        Fake::reset();
        // Has to follow the resets and precede the first core call, since lookup picks the
        // function for __libc_malloc during resolution.
        Fake::allocatorBetween = true;
        Fake::tracking = tracking;
        void* p = Core::libc_malloc(100);
        EXPECT_EQ(Fake::libcMallocs, std::vector<void*>{p});
        EXPECT_TRUE(Fake::allocated.empty());
        // With tracking on, the missing mark sends the block to the C library's free; with it off,
        // libc_free calls that function directly. The record is the same.
        Core::libc_free(p);
        EXPECT_EQ(Fake::libcFrees, std::vector<void*>{p});
        void* ours = Core::malloc(10);
        Core::libc_free(ours);  // ours still: released as ours
        EXPECT_EQ(sum(Fake::allocated), sum(Fake::freed));
    }
}

TEST_F(InterposerCore, UsableSizeAnswersForTrackedBlocks) {
    track();
    for (size_t n : {size_t{0}, size_t{1}, size_t{1000}}) {
        void* p = Core::malloc(n);
        // Exact rather than rounded up: the count n + kHeaderSize less the header gives n again,
        // whatever spare room the next allocator has.
        EXPECT_EQ(Core::malloc_usable_size(p), n);
        Core::free(p);
    }
    // Null is not checked for a header but passed on, and the next allocator answers 0.
    EXPECT_EQ(Core::malloc_usable_size(nullptr), 0u);
}

TEST_F(InterposerCore, WithTrackingOffEverythingGoesStraightToTheNextAllocator) {
    Core::lookupNextMallocs();
    void* p = Core::malloc(10);
    EXPECT_EQ(Fake::lastRequest, 10u);
    EXPECT_EQ(Fake::live.count(p), 1u);  // the caller gets the next allocator's own block
    p = Core::realloc(p, 20);
    EXPECT_EQ(Fake::live.count(p), 1u);
    void* aligned = Core::aligned_alloc(64, 64);
    EXPECT_EQ(Fake::live.count(aligned), 1u);
    EXPECT_EQ(Core::malloc_usable_size(aligned), 64u);
    int calls = Fake::freeCalls;
    Core::free(nullptr);
    // With tracking off the forwarding pointer is the next allocator's own free, with no null
    // check before it.
    EXPECT_EQ(Fake::freeCalls, calls + 1);  // the null pointer is passed on
    Core::free(p);
    Core::free(aligned);
    EXPECT_TRUE(Fake::allocated.empty());
    EXPECT_TRUE(Fake::freed.empty());
}

TEST_F(InterposerCore, TheTrackingDecisionIsTakenOnceAtTheFirstResolution) {
    Fake::tracking = 0;
    Core::lookupNextMallocs();
    Fake::tracking = 1;
    // Returns early, because the four basic pointers are already set, and so the changed switch
    // has no effect.
    Core::lookupNextMallocs();
    void* p = Core::malloc(10);
    EXPECT_EQ(Fake::live.count(p), 1u);
    EXPECT_TRUE(Fake::allocated.empty());
    Core::free(p);
}

TEST_F(InterposerCore, TheFirstCallOfAnyEntryPointResolves) {
    Fake::tracking = 1;
    // Even a null release must resolve first, as the forwarding pointer is still null at this
    // point.
    Core::free(nullptr);
    void* p = Core::malloc(3);
    EXPECT_EQ(Fake::allocated, std::vector<size_t>{3 + kHeaderSize});
    Core::free(p);
}

TEST_F(InterposerCore, CallocWhileResolvingGetsNullAndNoReport) {
    Core::lookupNextMallocs();
    // Null here means the calls made by lookup reached the core and were refused, not that they
    // never happened.
    EXPECT_EQ(Fake::callocDuringLookup, nullptr);
    EXPECT_EQ(Fake::outOfMemoryReports, 0);
}

TEST_F(InterposerCore, TheResolverAbortsWhenTheChainCannotWork) {
    struct Case {
        const char* what;
        void (*arrange)();
    };
    // The cases stop at different points: a missing function is noticed after all lookups, one of
    // our own right after its lookup, and the nested malloc inside the first lookup.
    const Case cases[] = {
        {"malloc not found", [] { Fake::missing = "malloc"; }},
        {"free not found", [] { Fake::missing = "free"; }},
        {"realloc resolves to our own entry point", [] { Fake::own = "realloc"; }},
        {"calloc resolves to our own entry point", [] { Fake::own = "calloc"; }},
        {"malloc called while resolving", [] { Fake::reenterDuringLookup = true; }},
    };
    for (const Case& c : cases) {
        Core::reset();
        Fake::reset();
        // Arranged after the resets, which would otherwise wipe the switch.
        c.arrange();
        EXPECT_THROW(Core::lookupNextMallocs(), Aborted) << c.what;
    }
    // An optional member of the family may be missing.
    Core::reset();
    Fake::reset();
    Fake::missing = "pvalloc";
    // pvalloc is not among the four functions the resolver insists on; its pointer simply stays
    // null.
    EXPECT_NO_THROW(Core::lookupNextMallocs());
    Core::reset();
}

}  // namespace
