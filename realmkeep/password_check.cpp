/*
 * Answers whether a password fits the hash stored for a user, without changing the file. The table
 * is loaded first and the user looked up in it; only then is a missing password asked for, and
 * bcrypt compares last. Failures travel as exceptions, while a wrong password or an unknown user
 * is an ordinary result.
 */
#include "password_check.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "auth_file.h"
#include "bcrypt.h"
#include "messages.h"
#include "password_prompt.h"
#include "user_file.h"
#include "wipe.h"
#include "zlcommon.h"

namespace realmkeep {
namespace {

// ENOENT gets its own wording; for example, EACCES gives "cannot read" with the system's text.
[[noreturn]] void cannotRead(const std::string& fileName, int error) {
    if (error == ENOENT) fail("file does not exist " + fileName);
    fail("cannot read " + fileName + ": " + std::strerror(error));
}

// The users of the file, found by the walk the writing runs make and read through one
// descriptor opened for reading only, without a lock.
UserTable loadForReading(const std::string& fileName, FileSystem& fs) {
    std::unique_ptr<char, decltype(&std::free)> local(zl_UTF8ToCstr(fileName.c_str()), &std::free);
    if (!local) throw std::runtime_error("Failed to allocate memory");
    AuthFile file(fileName, fs);
    if (int error = file.locate(local.get())) cannotRead(fileName, error);
    // The failing cases need no break, since cannotRead and fail never return.
    switch (file.openForReading()) {
        case AuthFile::Read::kOpened:
            break;
        case AuthFile::Read::kMissing:
            cannotRead(fileName, ENOENT);
        case AuthFile::Read::kNotRegular:
            fail("not a file: " + fileName);
        case AuthFile::Read::kOpenFailed:
            cannotRead(fileName, errno);
    }
    UserTable users;
    users.load(file.read());
    return users;
}

}  // namespace

CheckResult checkPassword(const std::string& fileName, const std::string& userName,
                          std::string& password, FileSystem& fs) {
    // Set up before the load, so that an exception from there wipes the caller's string too.
    WipeOnExit wipePassword(password);
    const UserTable users = loadForReading(fileName, fs);
    const UserRecord* user = users.find(userName);
    if (!user) return CheckResult::kNoSuchUser;
    if (password.empty()) {
        PromptOptions options;
        // A typing error here ends in a mismatch and stores nothing.
        options.confirm = false;
        options.allowEmpty = true;
        promptPassword(userName, options, password);
    }
    const std::string stored(user->hash);
    bcrypt::BCrypt bcrypt;
    bool matches = false;
    // The prompt stays outside this try, so its own errors keep their words.
    try {
        matches = bcrypt.matches(password, stored);
    } catch (const std::runtime_error&) {
        fail("the hash stored for " + userName + " is of a kind that can't be checked");
    }
    return matches ? CheckResult::kMatch : CheckResult::kMismatch;
}

}  // namespace realmkeep
