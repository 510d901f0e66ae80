// The password file tool: one object per run that checks the target, loads the users, collects
// the user to write (prompting for the password where the command line has none) and writes
// the file anew.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth_file.h"
#include "bcrypt.h"
#include "pending_hashes.h"
#include "user_file.h"

class RealmKeep {
  public:
    // Checks the target (in create mode the file's directory, otherwise the file, which is then
    // locked and loaded), then fills newUsers from userArgs, prompting for a missing password.
    // The hashes are started on a second thread (before the checks when no password needs a
    // prompt), at bcrypt `cost`; the clear-text passwords kept here are wiped once the hashing
    // has its own copies. Nothing is written. Throws std::runtime_error on failure.
    RealmKeep(const std::string& fileName, bool deleteUser, bool createNew,
              const std::vector<std::string>& userArgs, int cost = bcrypt::BCrypt::kDefaultCost);

    // Writes the usage text to standard output.
    static void usage();

    // Checks that the file exists, is a regular file that may be written and read, locks it
    // and loads its users. The lock stays held. Throws std::runtime_error with the reason.
    void validateFile_LoadUsers();

    // Applies the change and writes the file: the added or changed user first, then the others
    // in name order. Every hash is made before the file is touched.
    void run();

  private:
    void collectUsers(const std::vector<std::string>& userArgs);
    // Checks the file found by `file_`, locks it and loads it, unless `onlyIfChanged` and it is
    // the very file loaded before, unchanged.
    void lockAndLoad(bool onlyIfChanged);
    // Locks the file for the rewrite: in create mode the file there is any, otherwise the file
    // loaded, loaded again when another run changed it meanwhile.
    void lockForWriting();
    void startHashing(std::vector<std::string> passwords);
    void writeFile();
    // Applies the change to the loaded users and replaces the locked file's content.
    void replaceContent();
    // Fills the new users' lines in at the start of `content`, once their hashes are made.
    void writeNewUserLines(realmkeep::ByteBuffer& content);

    std::string fileName;  // NOLINT(readability-identifier-naming): a name fixed from outside
    bool createNew;        // NOLINT(readability-identifier-naming): a name fixed from outside
    bool deleteUser;       // NOLINT(readability-identifier-naming): a name fixed from outside
    int cost_;
    realmkeep::UserTable users;  // NOLINT(readability-identifier-naming): a name fixed from outside
    // (user name, clear-text password), in command-line order; passwords are empty in delete
    // mode, and wiped once hashing has started.
    // NOLINTNEXTLINE(readability-identifier-naming): a name fixed from outside
    std::vector<std::pair<std::string, std::string>> newUsers;
    // The hashes of newUsers' passwords, in their order, made beside the file work; none in
    // delete mode.
    std::unique_ptr<realmkeep::PendingHashes> hashes_;
    // The file, locked while it is loaded and again from before it is checked for changes until
    // the new content is in place, so that a concurrent run neither reads a half-made change
    // nor has its own change overwritten. Not locked in between, while a password may be typed.
    realmkeep::AuthFile file_;
    // The file's status when it was loaded: a change shows in its identity, size or ctime.
    struct stat loaded_ {};
};
