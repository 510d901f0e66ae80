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

BCrypt::BCrypt(int cost) : cost(cost), randomInput(), setting(), hash() {
    // Not populated in advance: bench/bcrypt_area_bench finds no difference in processor time
    // between that, faulting the pages in as the hash touches them, and a heap area.
    void* area =
        mmap(nullptr, sizeof *hash, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) throw std::bad_alloc();
    hash = static_cast<struct crypt_data*>(area);
}

BCrypt::~BCrypt() {
    munmap(hash, sizeof *hash);
}

std::string BCrypt::create(const std::string& password) {
    return make(password);
}

const char* BCrypt::make(const std::string& password) {
    fillRandom(randomInput, sizeof randomInput);
    if (!crypt_gensalt_rn("$2y$", cost, reinterpret_cast<const char*>(randomInput),
                          sizeof randomInput, setting, sizeof setting)) {
        throwErrno();
    }
    return genhash(password.c_str(), setting);
}

const char* BCrypt::genhash(const char* password, const char* settingText) {
    std::memset(hash->output, 0, sizeof hash->output);
    const char* result = crypt_rn(password, settingText, hash, sizeof *hash);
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
