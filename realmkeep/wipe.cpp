#include "wipe.h"

#include <string.h>

namespace realmkeep {

void wipe(void* data, size_t size) noexcept {
    if (size != 0) explicit_bzero(data, size);
}

void wipe(std::string& text) noexcept {
    // Growing to the capacity never reallocates, and makes every byte of the buffer part of
    // the string, where it may be written.
    text.resize(text.capacity());
    wipe(&text[0], text.size());
    text.clear();
}

namespace {

#if defined(__x86_64__)
// The upper bank of vector registers, which the C library's AVX-512 string functions use.
__attribute__((target("avx512f"), noinline)) void zeroUpperVectorRegisters() noexcept {
    asm volatile(
        "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
        "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
        "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
        "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
        "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31" ::
            : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24",
              "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

__attribute__((target("avx"), noinline)) void zeroAvxRegisters() noexcept {
    asm volatile("vzeroall" ::
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                       "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}
#endif

// Zeroes the vector registers, so that a later save of them (the dynamic linker's, a signal
// handler's frame) holds nothing of what string functions handled before.
void zeroVectorRegisters() noexcept {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f")) zeroUpperVectorRegisters();
    if (__builtin_cpu_supports("avx")) zeroAvxRegisters();
#endif
}

}  // namespace

// Not inlined, so that its array lies below the caller's frame, where its callees' frames were.
__attribute__((noinline)) void wipeStack() noexcept {
    unsigned char area[64 * 1024];
    wipe(area, sizeof area);
    zeroVectorRegisters();
}

}  // namespace realmkeep
