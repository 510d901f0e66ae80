// The user file read a window at a time, for files too large to hold in memory: checking it
// without keeping it, and rewriting a file in the order this tool writes (the users just added
// or changed first, every other in name order) straight from the old content to the new, with
// memory bounded by the window whatever the file's size. Pure: bytes come from a read function
// and go to a sink, so that both are tested and compared with UserTable without a file system.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace realmkeep {

// Reads up to `size` bytes into `buffer`; returns how many, 0 at the end. Throws on an error.
using ReadFunction = std::function<size_t(char* buffer, size_t size)>;

// The bytes read or written at once. A line must fit in it for the rewrite to stream.
constexpr size_t kStreamWindow = size_t{1} << 20;

// Collects output in a buffer of fixed size and hands it on in large pieces.
class ChunkSink {
  public:
    using Flush = std::function<void(std::string_view)>;
    explicit ChunkSink(Flush flush, size_t capacity = kStreamWindow);
    void append(std::string_view bytes);
    // Hands on what is left.
    void finish();
    // Bytes appended so far.
    unsigned long long size() const { return size_; }

  private:
    Flush flush_;
    std::vector<char> buffer_;
    size_t used_ = 0;
    unsigned long long size_ = 0;
};

// Reads everything `read` gives and checks every record as UserTable::load does, keeping
// none: throws "RealmKeep add/edit user - Badly formed user file" for the same files. Memory is
// one window, more only for a line longer than that.
void checkUserFile(const ReadFunction& read);

enum class Streamed { kWritten, kNotInOrder };

// Writes to `out` the users of the content `read` gives, each name once (its first record in
// file order), in name order, leaving out the names in `leftOut`: the same bytes as
// renderUserFile writes after its head for a table loaded from that content, with the names
// removed. Only a file in this tool's order can be streamed: up to kMaxRecordsAhead records
// first in any order, then every record's name at least the one before. kNotInOrder, with part
// of the output possibly written, for any other file (or a line longer than the window): the
// caller then reads it whole. Throws what UserTable::load throws for a malformed record met
// before.
Streamed streamUserFile(const ReadFunction& read, ChunkSink& out,
                        const std::vector<std::string_view>& leftOut);

// Records at the start of a streamed file that may stand in any order: the users a run put
// first, and a few more added by hand.
constexpr size_t kMaxRecordsAhead = 8;

}  // namespace realmkeep
