// Memory for the large blocks of a run (the whole file read, the whole file to write, one
// record per user), backed by transparent huge pages where the kernel allows them. With 4 KiB
// pages a 100,000-user file costs thousands of page faults, more time than all the rest of the
// work; a huge page costs one.
#pragma once

#include <cstddef>
#include <new>
#include <string_view>

namespace realmkeep {

// Blocks of at least this size get huge pages (and are rounded up to whole ones); smaller ones
// come from malloc as usual, so that small files don't pay for a 2 MiB page.
constexpr size_t kHugePageSize = size_t{2} << 20;

// Never null: throws std::bad_alloc. Release with freeLarge.
void* allocateLarge(size_t bytes);
void freeLarge(void* block) noexcept;

// A standard allocator over allocateLarge, for the record vector.
template <class T>
struct LargeAllocator {
    using value_type = T;
    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(allocateLarge(n * sizeof(T)));
    }
    void deallocate(T* p, size_t) noexcept { freeLarge(p); }
    template <class U>
    bool operator==(const LargeAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const LargeAllocator<U>&) const noexcept {
        return false;
    }
};

// Bytes with a capacity fixed at construction (growing copies them), never zero-filled.
class ByteBuffer {
  public:
    ByteBuffer() = default;
    explicit ByteBuffer(size_t capacity);
    explicit ByteBuffer(std::string_view text);
    ~ByteBuffer() { freeLarge(data_); }
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    char* data() { return data_; }
    const char* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    std::string_view view() const { return std::string_view(data_, size_); }

    // Sets the size; bytes past the old size are left as they are.
    void resize(size_t size);
    void append(std::string_view text);
    void append(char c) { append(std::string_view(&c, 1)); }

  private:
    void reserve(size_t capacity);

    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace realmkeep
