#include "byte_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace realmkeep {
namespace {

// Blocks from this size up are filled right after they are allocated (the file read into one,
// the new content rendered into another, a record per line in the third). Mapping their pages
// in one call costs about half of taking a page fault on each, most of all in a virtual
// machine, where a fault is dear.
constexpr size_t kPrefaultSize = size_t{16} << 10;

void prefault(void* block, size_t bytes) {
    const auto pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t first = (start + pageSize - 1) & ~(pageSize - 1);
    const uintptr_t end = (start + bytes) & ~(pageSize - 1);
    // Only a hint: a kernel without it faults the pages in as they are written.
    if (end > first) {
        madvise(static_cast<char*>(block) + (first - start), end - first, MADV_POPULATE_WRITE);
    }
}

}  // namespace

void* allocateLarge(size_t bytes) {
    void* block = nullptr;
    if (bytes < kHugePageSize) {
        block = std::malloc(bytes ? bytes : 1);
        if (block && bytes >= kPrefaultSize) prefault(block, bytes);
    } else {
        if (bytes > static_cast<size_t>(-1) - kHugePageSize) throw std::bad_alloc();
        const size_t rounded = (bytes + kHugePageSize - 1) & ~(kHugePageSize - 1);
        block = std::aligned_alloc(kHugePageSize, rounded);
        // Only a hint: where huge pages are off (or not emulated) ordinary pages serve.
        if (block) madvise(block, rounded, MADV_HUGEPAGE);
    }
    if (!block) throw std::bad_alloc();
    return block;
}

void freeLarge(void* block) noexcept {
    std::free(block);
}

ByteBuffer::ByteBuffer(size_t capacity) {
    reserve(capacity);
}

ByteBuffer::ByteBuffer(std::string_view text) {
    reserve(text.size());
    append(text);
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        freeLarge(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void ByteBuffer::reserve(size_t capacity) {
    if (capacity <= capacity_ && data_) return;
    char* grown = static_cast<char*>(allocateLarge(capacity));
    if (size_) std::memcpy(grown, data_, size_);
    freeLarge(data_);
    data_ = grown;
    capacity_ = capacity;
}

void ByteBuffer::resize(size_t size) {
    if (size > capacity_) reserve(size > capacity_ * 2 ? size : capacity_ * 2);
    size_ = size;
}

void ByteBuffer::append(std::string_view text) {
    if (text.size() > capacity_ - size_) {
        reserve(size_ + (text.size() > size_ ? text.size() : size_));
    }
    if (!text.empty()) std::memcpy(data_ + size_, text.data(), text.size());
    size_ += text.size();
}

}  // namespace realmkeep
