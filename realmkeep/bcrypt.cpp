#include "bcrypt.h"

#include <sys/mman.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

namespace bcrypt {
namespace {

[[noreturn]] void throwErrno() {
    throw std::runtime_error(std::strerror(errno));
}

void fillRandom(unsigned char* buffer, size_t size) {
    size_t filled = 0;
    while (filled < size) {
        ssize_t n = getrandom(buffer + filled, size - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno();
        }
        filled += static_cast<size_t>(n);
    }
}

}  // namespace

BCrypt::BCrypt(int cost) : cost_(cost), randomInput_(), setting_(), hash_() {
    // Not populated in advance: bench/bcrypt_area_bench finds no difference in processor time
    // between that, faulting the pages in as the hash touches them, and a heap area.
    void* area =
        mmap(nullptr, sizeof *hash_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) throw std::bad_alloc();
    hash_ = static_cast<struct crypt_data*>(area);
}

BCrypt::~BCrypt() {
    munmap(hash_, sizeof *hash_);
}

std::string BCrypt::create(const std::string& password) {
    return make(password);
}

const char* BCrypt::make(const std::string& password) {
    fillRandom(randomInput_, sizeof randomInput_);
    if (!crypt_gensalt_rn("$2y$", cost_, reinterpret_cast<const char*>(randomInput_),
                          sizeof randomInput_, setting_, sizeof setting_)) {
        throwErrno();
    }
    return genhash(password.c_str(), setting_);
}

const char* BCrypt::genhash(const char* password, const char* settingText) {
    std::memset(hash_->output, 0, sizeof hash_->output);
    const char* result = crypt_rn(password, settingText, hash_, sizeof *hash_);
    if (!result) throwErrno();
    return result;
}

bool BCrypt::matches(const std::string& password, const std::string& storedHash) {
    const char* made = genhash(password.c_str(), storedHash.c_str());
    const size_t length = std::strlen(made);
    if (length != storedHash.size()) return false;
    // Every byte is compared, so the time taken tells nothing about where they differ.
    unsigned char difference = 0;
    for (size_t i = 0; i < length; ++i) {
        difference |= static_cast<unsigned char>(made[i] ^ storedHash[i]);
    }
    return difference == 0;
}

}  // namespace bcrypt
