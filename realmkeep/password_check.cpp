/*
 * Checks a password against the hash that a user file stores for a user. The file is loaded and
 * the user looked up before a missing password is asked for, so an unreadable file or unknown name
 * ends the check without a prompt. Absence and mismatch come back as results, while failures are
 * thrown.
 */
#include "password_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "zlcommon/descriptor.h"

namespace realmkeep {
namespace {

// The users of the file, read through one descriptor opened for reading only.
UserTable loadForReading(const std::string& fileName) {
    std::unique_ptr<char, decltype(&std::free)> local(zl_UTF8ToCstr(fileName.c_str()), &std::free);
    if (!local) throw std::runtime_error("Failed to allocate memory");
    // Without blocking, so that a FIFO in the file's place is refused instead of waited on.
    zl::Descriptor file(open(local.get(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) {
        if (errno == ENOENT) fail("file does not exist " + fileName);
        fail("cannot read " + fileName + ": " + std::strerror(errno));
    }
    struct stat st;
    // Tested on the open descriptor, not the name, so the file examined is the one read even if
    // the name is replaced meanwhile.
    if (fstat(file.get(), &st) != 0) fail("cannot read " + fileName + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) fail("not a file: " + fileName);
    UserTable users;
    users.load(readAll(file.get(), fileName));
    return users;
}

}  // namespace

CheckResult checkPassword(const std::string& fileName, const std::string& userName,
                          std::string& password) {
    WipeOnExit wipePassword(password);
    const UserTable users = loadForReading(fileName);
    const UserRecord* user = users.find(userName);
    if (!user) return CheckResult::kNoSuchUser;
    // An empty string stands for no password given, so an empty argument leads to the prompt too.
    if (password.empty()) {
        PromptOptions options;
        options.confirm = false;
        options.allowEmpty = true;
        promptPassword(userName, options, password);
    }
    const std::string stored(user->hash);
    bcrypt::BCrypt bcrypt;
    bool matches = false;
    try {
        matches = bcrypt.matches(password, stored);
    } catch (const std::runtime_error&) {
        // Thrown as an error, so that a hash that can't be checked isn't reported as a wrong
        // password.
        fail("the hash stored for " + userName + " is of a kind that can't be checked");
    }
    return matches ? CheckResult::kMatch : CheckResult::kMismatch;
}

}  // namespace realmkeep
