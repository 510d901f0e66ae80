// Clearing clear-text passwords from memory as soon as they have served, so that a core dump,
// a page written to swap or a later read of stale memory does not give them away.
#pragma once

#include <cstddef>
#include <string>

namespace realmkeep {

// Zeroes `size` bytes at `data`; unlike memset, the compiler may not drop it as a dead store.
void wipe(void* data, size_t size) noexcept;

// Zeroes every byte `text` has room for (the string's own inline buffer included, which a move
// out of a short string leaves as it was), then empties it.
void wipe(std::string& text) noexcept;

// Zeroes the stack below the caller's frame, as deep as the functions it called may have
// reached (64 KiB): they leave copies of what they handled in their dead frames, and so does the
// dynamic linker, which saves every vector register on the stack when it binds a library
// function on its first call (as libcrypt and the sanitizer runtime do lazily for their own
// calls), while the C library's string functions may hold password bytes in those registers.
// Zeroes those registers too (on x86-64), so that a later save holds nothing of them.
void wipeStack() noexcept;

// Wipes a string on every way out of a scope.
class WipeOnExit {
  public:
    explicit WipeOnExit(std::string& text) : text_(text) {}
    ~WipeOnExit() { wipe(text_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

  private:
    std::string& text_;
};

}  // namespace realmkeep
