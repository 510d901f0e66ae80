#include "byte_buffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace realmkeep {

void* allocateLarge(size_t bytes) {
    void* block = nullptr;
    if (bytes < kHugePageSize) {
        block = std::malloc(bytes ? bytes : 1);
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
