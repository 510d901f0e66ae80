// The password file tool: one object per run that checks the target, loads the users, collects
// the user to write (prompting for the password where the command line has none) and writes
// the file anew.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth_file.h"
#include "bcrypt.h"
#include "file_system.h"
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
              const std::vector<std::string>& userArgs, int cost = bcrypt::BCrypt::kDefaultCost,
              realmkeep::FileSystem& fs = realmkeep::systemFileSystem());

    // Writes the usage text to standard output.
    static void usage();

    // Checks that the file exists, is a regular file that may be written and read, locks it
    // and reads every record, as the rewrite will, keeping none: a malformed file is reported
    // before anyone is asked for a password. The lock stays held. Throws std::runtime_error
    // with the reason.
    void validateFile_LoadUsers();

    // Applies the change and writes the file: the added or changed user first, then the others
    // in name order. Every hash is made before the file is touched.
    void run();

  private:
    // Refuses a user name that may not be written (in delete mode: one that never could be).
    void checkNames(const std::vector<std::string>& userArgs);
    void collectUsers(const std::vector<std::string>& userArgs);
    // The checks of validateFile_LoadUsers before the content's: the file is found and locked.
    void locateAndLock();
    // Reads every record of the locked file, as the rewrite will, keeping none.
    void checkContent();
    // Checks the file found by `file_` and locks it.
    void lockChecked();
    // Locks the file for the rewrite: in create mode the file there is any, otherwise the file
    // the name leads to now, checked again.
    void lockForWriting();
    void startHashing(std::vector<std::string> passwords);
    void writeFile();
    // Applies the change and replaces the locked file's content: streamed from the old content
    // where it is in this tool's order, through the loaded users otherwise.
    void replaceContent();
    // The streamed rewrite; false, with nothing changed, where it can't be made.
    bool replaceStreamed(size_t headSize, const std::vector<std::string_view>& leftOut);
    // Fills the new users' lines in at `head`, once their hashes are made.
    void writeNewUserLines(char* head);

    std::string fileName;  // NOLINT(readability-identifier-naming): a name fixed from outside
    bool createNew;        // NOLINT(readability-identifier-naming): a name fixed from outside
    bool deleteUser;       // NOLINT(readability-identifier-naming): a name fixed from outside
    int cost_;
    // Loaded only for a file whose rewrite can't be streamed.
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
    // Whether every record of the file was read before the names were checked.
    bool contentChecked_ = false;
};
