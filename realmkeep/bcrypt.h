// bcrypt password hashing through libxcrypt, with a fresh salt per hash, and the check of a
// password against a stored hash.
#pragma once

#include <crypt.h>

#include <cstddef>
#include <string>

namespace bcrypt {

// One object serves any number of hashes, one at a time (its buffers are reused per call).
class BCrypt {
  public:
    // The cost every stored file and reader expects, and the range a run may choose from: 4 is
    // bcrypt's least; 17 already takes seconds per hash on the slower targets.
    static constexpr int kDefaultCost = 5;
    static constexpr int kMinCost = 4;
    static constexpr int kMaxCost = 17;

    // Hashes made by create() and make() use `cost` (bcrypt's work factor: 2^cost rounds).
    // Throws std::bad_alloc when there is no memory for the work area.
    explicit BCrypt(int cost = kDefaultCost);
    ~BCrypt();
    BCrypt(const BCrypt&) = delete;
    BCrypt& operator=(const BCrypt&) = delete;

    // The length of every hash create() makes.
    static constexpr size_t kHashLength = 60;

    // The hash text of `password` under a new random salt: "$2y$", the cost as two digits, "$",
    // 22 salt characters and 31 hash characters. Only the bytes before the first NUL and at most 72
    // of them count, as bcrypt defines. Throws std::runtime_error when no random bytes or no hash
    // can be had.
    std::string create(const std::string& password);
    // The same, pointing into this object until the next call; it allocates nothing.
    const char* make(const std::string& password);

    // Hashes `password` under `setting` ("$2y$05$" + salt). The result points into this
    // object and stays valid until the next call. Throws std::runtime_error on failure.
    const char* genhash(const char* password, const char* setting);

    // Whether `password` hashes to `storedHash` (a bcrypt hash, or another crypt(5) kind that
    // libxcrypt knows) under the salt and cost it holds. Throws std::runtime_error when the
    // stored text is no hash that can be checked.
    bool matches(const std::string& password, const std::string& storedHash);

  private:
    const int cost_;
    // bcrypt's salt is 16 bytes; they come straight from the kernel's random source so that
    // salts don't repeat across users and files.
    static constexpr int kSaltBytes = 16;

    unsigned char randomInput_[kSaltBytes];
    char setting_[CRYPT_GENSALT_OUTPUT_SIZE];
    // libxcrypt's crypt_rn needs a whole crypt_data (32 KiB) as its work area, zeroed before
    // its first use; the hash text is at its start. It is a mapping of its own, which comes
    // zeroed without being written.
    struct crypt_data* hash_;
};

}  // namespace bcrypt
