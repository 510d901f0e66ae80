#include "realm_keep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "bcrypt.h"
#include "build_info.h"
#include "messages.h"
#include "password_prompt.h"
#include "user_stream.h"
#include "wipe.h"
#include "zlcommon.h"

namespace {

using realmkeep::fail;

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

// The UTF-8 path in the locale's encoding, as the C library wants it.
CString localPath(const std::string& utf8) {
    CString path(zl_UTF8ToCstr(utf8.c_str()));
    if (!path) throw std::runtime_error("Failed to allocate memory");
    return path;
}

// The message for a file whose name could not be looked up.
[[noreturn]] void failLookup(int error, const std::string& fileName) {
    if (error == ENOENT) fail("file does not exist " + fileName);
    if (error == EACCES) fail("access error reading " + fileName);
    // Any other cause (ENOTDIR, ELOOP, EOVERFLOW from a 32-bit stat, ...) is named after the
    // message, so that an operator can tell them apart.
    fail("unknown I/O error reading " + fileName + ": " + std::strerror(error));
}

// Whether the command line's (user, password) pairs leave no password to prompt for.
bool passwordsGiven(const std::vector<std::string>& userArgs) {
    for (size_t i = 0; i < userArgs.size(); i += 2) {
        if (i + 1 >= userArgs.size() || userArgs[i + 1].empty()) return false;
    }
    return true;
}

std::vector<std::string> passwordsOf(const std::vector<std::string>& userArgs) {
    std::vector<std::string> passwords;
    // Room for all at once: growing would move short strings and leave their bytes behind.
    passwords.reserve(userArgs.size() / 2);
    for (size_t i = 1; i < userArgs.size(); i += 2) passwords.push_back(userArgs[i]);
    return passwords;
}

}  // namespace

RealmKeep::RealmKeep(const std::string& fileName, bool deleteUser, bool createNew,
                     const std::vector<std::string>& userArgs, int cost, realmkeep::FileSystem& fs)
    : fileName(fileName),
      createNew(createNew),
      deleteUser(deleteUser),
      cost_(cost),
      file_(fileName, fs) {
    // With every password on the command line, hashing can start before the file checks and
    // loading; their results are only used once the file may be written.
    const bool prompts = !deleteUser && !passwordsGiven(userArgs);
    if (!prompts) startHashing(passwordsOf(userArgs));
    if (createNew) {
        std::string dir = com::zelto::Platform::dirname(fileName);
        CString local = localPath(dir);
        if (access(local.get(), W_OK | X_OK) != 0) {
            fail("don't have write/execute permission in folder " + dir + " : " +
                 std::strerror(errno));
        }
        if (file_.locate(localPath(fileName).get()) != 0) fail("unable to open file " + fileName);
    } else if (prompts) {
        validateFile_LoadUsers();
    } else {
        // Nobody is asked anything before the rewrite, which reads and checks every record as
        // it writes: a second reading here would only cost the time of one.
        locateAndLock();
    }
    checkNames(userArgs);
    // Nobody waits on a person typing a password: the lock is taken again for the rewrite,
    // which reads the file anew.
    file_.unlock();
    collectUsers(userArgs);
}

void RealmKeep::checkNames(const std::vector<std::string>& userArgs) {
    // Every name is checked before anyone is asked for a password. A name that breaks the
    // file's format would read back as another user, a comment or a malformed record. The
    // name to delete is only looked up: it is refused only where it could never be written.
    std::string problem;
    if (deleteUser) {
        if (!userArgs.empty()) problem = realmkeep::userNameLengthProblem(userArgs.front());
    } else {
        for (size_t i = 0; i < userArgs.size() && problem.empty(); i += 2) {
            problem = realmkeep::userNameProblem(userArgs[i]);
        }
    }
    if (problem.empty()) return;
    // A malformed file is reported before a bad name, whether its records were read above or
    // not yet.
    if (!createNew && !contentChecked_) checkContent();
    fail(problem);
}

void RealmKeep::collectUsers(const std::vector<std::string>& userArgs) {
    if (deleteUser) {
        for (const auto& name : userArgs) newUsers.emplace_back(name, std::string());
        return;
    }
    // Each password is put in its place at once: a copy or a move on the way would leave its
    // bytes where they can't be wiped.
    newUsers.reserve((userArgs.size() + 1) / 2);
    for (size_t i = 0; i < userArgs.size(); i += 2) {
        const std::string& name = userArgs[i];
        newUsers.emplace_back(name, std::string());
        std::string& password = newUsers.back().second;
        if (i + 1 < userArgs.size() && !userArgs[i + 1].empty()) {
            password = userArgs[i + 1];
        } else {
            realmkeep::promptPassword(name, realmkeep::PromptOptions(), password);
        }
    }
    if (!hashes_) {
        std::vector<std::string> passwords;
        passwords.reserve(newUsers.size());
        for (const auto& user : newUsers) passwords.push_back(user.second);
        startHashing(std::move(passwords));
    }
    for (auto& user : newUsers) realmkeep::wipe(user.second);
    // And what the copies above and the start of the hashing thread left on the stack.
    realmkeep::wipeStack();
}

void RealmKeep::startHashing(std::vector<std::string> passwords) {
    hashes_ = std::make_unique<realmkeep::PendingHashes>(std::move(passwords), cost_);
}

void RealmKeep::validateFile_LoadUsers() {
    locateAndLock();
    checkContent();
}

void RealmKeep::locateAndLock() {
    CString local = localPath(fileName);
    if (int error = file_.locate(local.get())) failLookup(error, fileName);
    lockChecked();
}

void RealmKeep::checkContent() {
    realmkeep::checkUserFile(file_.reader());
    contentChecked_ = true;
}

void RealmKeep::lockChecked() {
    using Lock = realmkeep::AuthFile::Lock;
    struct stat st;
    if (int error = file_.status(st)) failLookup(error, fileName);
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) fail("not a file: " + fileName);
    switch (file_.lock(false)) {
        case Lock::kHeld:
            break;
        case Lock::kMissing:
            fail("file does not exist " + fileName);
        case Lock::kNotRegular:
            fail("not a file: " + fileName);
        case Lock::kOpenFailed:
            if (!file_.mayWrite()) fail("don't have write permission " + fileName);
            throw std::runtime_error("Could not open \"" + fileName + "\"");
    }
    if (!file_.mayWrite()) fail("don't have write permission " + fileName);
}

void RealmKeep::lockForWriting() {
    using Lock = realmkeep::AuthFile::Lock;
    if (!createNew) return lockChecked();
    switch (file_.lock(true)) {
        case Lock::kHeld:
        case Lock::kMissing:
            return;
        case Lock::kNotRegular:
        case Lock::kOpenFailed:
            fail("unable to open file " + fileName);
    }
}

void RealmKeep::run() {
    try {
        writeFile();
    } catch (...) {
        // Hashing once came before all file work: a hashing failure is still the one reported.
        if (hashes_) hashes_->get();
        throw;
    }
}

void RealmKeep::writeFile() {
    for (int attempt = 0; attempt < realmkeep::kMaxLockAttempts; ++attempt) {
        lockForWriting();
        file_.removeStaleTemporaries();
        try {
            replaceContent();
            file_.unlock();
            return;
        } catch (const realmkeep::FileReplaced&) {
            // Another run's file took its place: lock and load that one.
        }
    }
    fail("file keeps being replaced: " + fileName);
}

void RealmKeep::replaceContent() {
    size_t headSize = 0;
    std::vector<std::string_view> leftOut;
    if (deleteUser) {
        if (!newUsers.empty()) leftOut.push_back(newUsers.front().first);
    } else {
        for (const auto& user : newUsers) {
            leftOut.push_back(user.first);
            headSize += user.first.size() + bcrypt::BCrypt::kHashLength + 2;
        }
    }
    if (createNew) {
        leftOut.clear();
    } else if (replaceStreamed(headSize, leftOut)) {
        return;
    }
    // Any other file is read whole and put in order in memory.
    if (!createNew) users.load(file_.read());
    for (std::string_view name : leftOut) users.remove(name);
    realmkeep::ByteBuffer content = realmkeep::renderUserFile(headSize, users);
    realmkeep::PendingHead head;
    head.size = headSize;
    head.overlap = [this] { return hashes_->runningAlongside(); };
    head.complete = [this, &content] { writeNewUserLines(content.data()); };
    file_.replace(content.view(), head);
}

bool RealmKeep::replaceStreamed(size_t headSize, const std::vector<std::string_view>& leftOut) {
    std::string headRoom(headSize, '\0');
    realmkeep::PendingHead head;
    head.size = headSize;
    head.overlap = [this] { return hashes_->runningAlongside(); };
    head.complete = [this, &headRoom] { writeNewUserLines(&headRoom[0]); };
    return file_.replaceStreamed(
        [this, &leftOut](realmkeep::ChunkSink& out) {
            return realmkeep::streamUserFile(file_.reader(), out, leftOut) ==
                   realmkeep::Streamed::kWritten;
        },
        &headRoom[0], head);
}

void RealmKeep::writeNewUserLines(char* head) {
    const std::vector<std::string>& made = hashes_->get();
    realmkeep::UserLines lines;
    for (size_t i = 0; i < newUsers.size(); ++i) {
        // The room for the lines was set aside by this length.
        if (made[i].size() != bcrypt::BCrypt::kHashLength) {
            throw std::runtime_error("unexpected bcrypt hash length");
        }
        lines.emplace_back(newUsers[i].first, made[i]);
    }
    realmkeep::writeUserLines(lines, head);
}

void RealmKeep::usage() {
    std::cout << "\n"
              << "Zelto realmkeep v" ZL_VERSION " (build " ZL_BUILD_ID " on " ZL_BUILD_PLATFORM ")"
              << std::endl
              << "Copyright (c) Zelto. All rights reserved." << std::endl
              << "This program is part of the Zelto toolkit and is licensed, not sold; it may be"
              << std::endl
              << "used only under the terms of the licence that came with the toolkit. It is"
              << std::endl
              << "provided as is, without warranty of any kind, to the extent permitted by law."
              << std::endl
              << "Zelto and the Zelto logo are trademarks of their owner." << std::endl
              << std::endl
              << "Usage : realmkeep <password file> [options] <username> [password]" << std::endl
              << "Where options include:" << std::endl
              << "    -h  | --help                This message" << std::endl
              << "    -c  | --createNew           overwrite any existing authentication file of "
                 "the same name"
              << std::endl
              << "    -D  | --delete              Delete the user from file" << std::endl
              << "    -v  | --verify              Check the user's password (exit status 3 if it "
                 "does not match)"
              << std::endl
              << "    -C  | --cost N              bcrypt cost of the new hash, 4 to 17 (default 5)"
              << std::endl
              << "    --                          Subsequent arguments are not options (for "
                 "usernames starting with a -)"
              << std::endl
              << std::endl
              << "Creates the password file containing the user and password given through one "
                 "of the above options"
              << std::endl;
}
