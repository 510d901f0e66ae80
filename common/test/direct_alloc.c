/* A library that interposer_probe opens with RTLD_DEEPBIND: its own dependencies come first in its
 * lookups, so its allocations go straight to the C library and never pass through the frame. */
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

void* direct_malloc(size_t size) {
    return malloc(size);
}

void* direct_memalign(size_t alignment, size_t size) {
    return memalign(alignment, size);
}

char* direct_strdup(const char* text) {
    return strdup(text);
}
