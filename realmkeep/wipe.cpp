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

}  // namespace realmkeep
