// The exported allocation entry points: they take the place of the C library's for the whole
// process and forward to the core in interposer_core.h.
#include <dlfcn.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "interposer_core.h"
#include "zl_frame.h"
#include "zlcommon.h"
#include "zlcommon/memory_counters.h"

namespace {

// Binds the core to the running process. All members are static, so no policy object has to be
// constructed before the first allocation, which can come earlier than the static constructors.
struct ProcessPolicy {
    static void* lookup(const char* name) {
        // RTLD_NEXT searches only the objects after this one in the lookup order. The fallback
        // searches the whole global scope from its start and can therefore find this library's own
        // entry, which is why the core passes each result to isOwnEntry before using it.
        void* f = dlsym(RTLD_NEXT, name);
        return f ? f : dlsym(RTLD_DEFAULT, name);
    }
    // Finding ourselves means there is no allocator behind us: forwarding would loop forever.
    static bool isOwnEntry(const char* name, void* f);
    static int trackingEnabled() { return checkMemoryTrackingEnabled(); }
    // The same updates as countMemoryAllocated and countMemoryFreed, inlined into the wrappers.
    static void countAllocated(size_t n) { zl::accounting::allocated(n); }
    static void countFreed(size_t n) { zl::accounting::freed(n); }
    static void outOfMemory() { zl_outOfMemory(); }
    // abort runs no atexit handlers or static destructors, which might allocate again while no
    // working allocator has been found.
    [[noreturn]] static void fail() { std::abort(); }
};

using Core = zl::alloc::Interposer<ProcessPolicy>;

}  // namespace

extern "C" {

// The explicit visibility keeps the symbol in the dynamic symbol table even when the library is
// built with hidden visibility; otherwise other objects' calls would not bind here.
__attribute__((visibility("default"))) void* malloc(size_t size) {
    return Core::malloc(size);
}
__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
    return Core::calloc(count, size);
}
__attribute__((visibility("default"))) void* realloc(void* block, size_t size) {
    return Core::realloc(block, size);
}
__attribute__((visibility("default"))) void free(void* block) {
    Core::free(block);
}
__attribute__((visibility("default"))) int posix_memalign(void** out, size_t alignment,
                                                          size_t size) {
    return Core::posix_memalign(out, alignment, size);
}
__attribute__((visibility("default"))) void* aligned_alloc(size_t alignment, size_t size) {
    return Core::aligned_alloc(alignment, size);
}
__attribute__((visibility("default"))) void* memalign(size_t alignment, size_t size) {
    return Core::memalign(alignment, size);
}
__attribute__((visibility("default"))) void* valloc(size_t size) {
    return Core::valloc(size);
}
__attribute__((visibility("default"))) void* pvalloc(size_t size) {
    return Core::pvalloc(size);
}
__attribute__((visibility("default"))) size_t malloc_usable_size(void* block) {
    return Core::malloc_usable_size(block);
}

// The C library's own names for its allocator, which some callers use to reach it past any
// interposer: they lead through the frame too, so that every block is one the frame can release.
__attribute__((visibility("default"))) void* __libc_malloc(size_t size) {
    return Core::libc_malloc(size);
}
__attribute__((visibility("default"))) void* __libc_calloc(size_t count, size_t size) {
    return Core::libc_calloc(count, size);
}
__attribute__((visibility("default"))) void* __libc_realloc(void* block, size_t size) {
    return Core::libc_realloc(block, size);
}
__attribute__((visibility("default"))) void __libc_free(void* block) {
    Core::libc_free(block);
}
__attribute__((visibility("default"))) void* __libc_memalign(size_t alignment, size_t size) {
    return Core::libc_memalign(alignment, size);
}
__attribute__((visibility("default"))) void* __libc_valloc(size_t size) {
    return Core::libc_valloc(size);
}
__attribute__((visibility("default"))) void* __libc_pvalloc(size_t size) {
    return Core::libc_pvalloc(size);
}

// May be called repeatedly: once malloc, realloc, calloc and free are resolved, the core returns
// early and keeps the tracking decision it has taken.
void lookupNextMallocs(void) {
    Core::lookupNextMallocs();
}
// Both arguments are ignored. The call only makes the resolution happen now instead of inside the
// first allocation.
void zl_installOutOfMemoryCatcher(int, char**) {
    Core::lookupNextMallocs();
}
}

namespace {

// Defined after the entry points because the table takes their addresses, the __libc_ ones
// included.
bool ProcessPolicy::isOwnEntry(const char* name, void* f) {
    struct Entry {
        const char* name;
        void* address;
    };
    // An automatic array of plain pointers needs no heap, which matters because the resolver can
    // run inside the process's first malloc.
    const Entry own[] = {
        {"malloc", reinterpret_cast<void*>(&malloc)},
        {"calloc", reinterpret_cast<void*>(&calloc)},
        {"realloc", reinterpret_cast<void*>(&realloc)},
        {"free", reinterpret_cast<void*>(&free)},
        {"posix_memalign", reinterpret_cast<void*>(&posix_memalign)},
        {"aligned_alloc", reinterpret_cast<void*>(&aligned_alloc)},
        {"memalign", reinterpret_cast<void*>(&memalign)},
        {"valloc", reinterpret_cast<void*>(&valloc)},
        {"pvalloc", reinterpret_cast<void*>(&pvalloc)},
        {"malloc_usable_size", reinterpret_cast<void*>(&malloc_usable_size)},
        {"__libc_malloc", reinterpret_cast<void*>(&__libc_malloc)},
        {"__libc_calloc", reinterpret_cast<void*>(&__libc_calloc)},
        {"__libc_realloc", reinterpret_cast<void*>(&__libc_realloc)},
        {"__libc_free", reinterpret_cast<void*>(&__libc_free)},
        {"__libc_memalign", reinterpret_cast<void*>(&__libc_memalign)},
        {"__libc_valloc", reinterpret_cast<void*>(&__libc_valloc)},
        {"__libc_pvalloc", reinterpret_cast<void*>(&__libc_pvalloc)},
    };
    for (const Entry& e : own) {
        // Only the entry of the same name decides: a lookup of "malloc" is compared with our
        // malloc alone, and a different address under that name means another allocator was found.
        if (std::strcmp(e.name, name) == 0) return e.address == f;
    }
    // A name outside the table is not exported here, so whatever was found for it belongs to
    // someone else.
    return false;
}

}  // namespace
