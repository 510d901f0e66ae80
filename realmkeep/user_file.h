// The authentication file's format: one "name:hash" pair per record, records one per line,
// blank lines and lines starting with "#" or "//" ignored, a line holding several pairs when it
// has more separators. Reading is pure (bytes in, table out) so it can be tested and fuzzed
// without a file system.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "byte_buffer.h"

namespace realmkeep {

// One user as stored: both views point into the content the table owns.
struct UserRecord {
    std::string_view name;
    std::string_view hash;
};

// The users of one file, in ascending byte order of name, each name once (the first record of a
// name in file order wins). The table keeps the file's bytes and refers into them instead of
// copying every name and hash: a file of 100,000 users then costs its own size plus one small
// record per user.
class UserTable {
  public:
    // Replaces the table by the users of `content`. Throws std::runtime_error
    // "RealmKeep add/edit user - Badly formed user file" for a record with an odd number of
    // fields or an empty hash; the table is then empty.
    void load(ByteBuffer content);
    void load(std::string_view text) { load(ByteBuffer(text)); }

    // Removes `name` if present; says whether it was.
    bool remove(std::string_view name);

    using Records = std::vector<UserRecord, LargeAllocator<UserRecord>>;
    const Records& records() const { return records_; }
    const UserRecord* find(std::string_view name) const;

  private:
    ByteBuffer content_;
    Records records_;
};

using UserLines = std::vector<std::pair<std::string, std::string>>;

// The new file's content: each of `first` (name, hash) in its order, then every user of `rest`
// in its order, one "name:hash\n" line each.
ByteBuffer renderUserFile(const UserLines& first, const UserTable& rest);

// The same with the first `headSize` bytes left unset, for lines whose hashes are still being
// made: writeUserLines fills them in later.
ByteBuffer renderUserFile(size_t headSize, const UserTable& rest);

// The bytes of the "name:hash\n" lines of `lines`.
size_t userLinesSize(const UserLines& lines);
// Writes them at `out`, which has room for userLinesSize(lines) bytes.
void writeUserLines(const UserLines& lines, char* out);

// The longest user name written, in bytes: htpasswd and the servers that share its reader take
// a file with a longer one for no user file at all, and refuse every user in it.
constexpr size_t kMaxUserNameBytes = 255;

// Why `name` may not be written to the file ("must not contain ':'", ...), or empty when it may:
// it must read back as written, be one that a later run can name again (an empty one can't be
// given for deletion), and leave the file readable by the other tools that read it.
std::string userNameProblem(std::string_view name);
// Its part about the length alone: empty, or longer than kMaxUserNameBytes.
std::string userNameLengthProblem(std::string_view name);

}  // namespace realmkeep
