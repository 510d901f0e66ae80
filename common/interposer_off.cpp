// Builds without the allocation interposer (sanitizer builds, where the sanitizer owns the
// allocator): there is no allocator chain to resolve.
#include "zl_frame.h"

extern "C" {
void lookupNextMallocs(void) {}
void zl_installOutOfMemoryCatcher(int, char**) {}
}
