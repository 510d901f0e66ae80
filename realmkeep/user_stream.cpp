#include "user_stream.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "user_records.h"

namespace realmkeep {
namespace {

// The most bytes the records ahead may hold: they are kept until the sorted rest reaches their
// place.
constexpr size_t kMaxBytesAhead = 64 * 1024;

// Hands `onLines(begin, end)` the content of `read` in runs of whole lines (the last one may
// lack its line feed), until it returns false. A line longer than the window grows it when
// `grow`; otherwise it ends the walk, as does onLines: false then.
template <class OnLines>
bool forEachWindow(const ReadFunction& read, bool grow, OnLines&& onLines) {
    std::vector<char> window(kStreamWindow);
    size_t kept = 0;
    for (;;) {
        const size_t n = read(window.data() + kept, window.size() - kept);
        const size_t filled = kept + n;
        const char* begin = window.data();
        const char* end = begin + filled;
        if (n == 0) return onLines(begin, end);
        // What was kept holds no line feed: only the new bytes are searched.
        auto* lastLine = static_cast<const char*>(memrchr(begin + kept, '\n', n));
        if (!lastLine) {
            kept = filled;
            if (kept < window.size()) continue;
            if (!grow) return false;
            window.resize(window.size() * 2);
            continue;
        }
        const char* stop = lastLine + 1;
        if (!onLines(begin, stop)) return false;
        kept = static_cast<size_t>(end - stop);
        std::memmove(window.data(), stop, kept);
    }
}

struct Record {
    std::string name, hash;
};

// Merges the few records ahead, held sorted, into the sorted stream of the rest as both go out.
class OrderedWriter {
  public:
    OrderedWriter(ChunkSink& out, const std::vector<std::string_view>& leftOut)
        : out_(out), leftOut_(leftOut) {}

    // False once the file proves not to be in order.
    bool add(std::string_view name, std::string_view hash) {
        if (ahead_.size() < kMaxRecordsAhead && !streaming_) {
            bytesAhead_ += name.size() + hash.size();
            if (bytesAhead_ > kMaxBytesAhead) return false;
            ahead_.push_back({std::string(name), std::string(hash)});
            return true;
        }
        if (!streaming_) startStreaming();
        if (havePrevious_ && name < previous_) return false;
        const bool repeated = havePrevious_ && name == previous_;
        previous_ = name;
        havePrevious_ = true;
        if (repeated) return true;
        // The records ahead come first in the file: one of the same name wins.
        while (next_ < ahead_.size() && ahead_[next_].name <= name) {
            const bool same = ahead_[next_].name == name;
            write(ahead_[next_].name, ahead_[next_].hash);
            ++next_;
            if (same) return true;
        }
        write(name, hash);
        return true;
    }

    // The previous record's name points into the window, which the next read overwrites.
    void endOfWindow() {
        if (!havePrevious_ || previous_.data() == previousCopy_.data()) return;
        previousCopy_.assign(previous_.data(), previous_.size());
        previous_ = previousCopy_;
    }

    void finish() {
        if (!streaming_) startStreaming();
        for (; next_ < ahead_.size(); ++next_) write(ahead_[next_].name, ahead_[next_].hash);
    }

  private:
    void startStreaming() {
        streaming_ = true;
        // In file order among equal names, so that the first of them stays.
        std::stable_sort(ahead_.begin(), ahead_.end(),
                         [](const Record& a, const Record& b) { return a.name < b.name; });
        ahead_.erase(std::unique(ahead_.begin(), ahead_.end(),
                                 [](const Record& a, const Record& b) { return a.name == b.name; }),
                     ahead_.end());
    }

    void write(std::string_view name, std::string_view hash) {
        for (std::string_view left : leftOut_) {
            if (name == left) return;
        }
        out_.append(name);
        out_.append(":");
        out_.append(hash);
        out_.append("\n");
    }

    ChunkSink& out_;
    const std::vector<std::string_view>& leftOut_;
    std::vector<Record> ahead_;
    size_t bytesAhead_ = 0;
    size_t next_ = 0;
    bool streaming_ = false;
    bool havePrevious_ = false;
    std::string_view previous_;
    std::string previousCopy_;
};

}  // namespace

ChunkSink::ChunkSink(Flush flush, size_t capacity) : flush_(std::move(flush)), buffer_(capacity) {}

void ChunkSink::append(std::string_view bytes) {
    size_ += bytes.size();
    while (!bytes.empty()) {
        const size_t room = buffer_.size() - used_;
        const size_t n = std::min(room, bytes.size());
        std::memcpy(buffer_.data() + used_, bytes.data(), n);
        used_ += n;
        bytes.remove_prefix(n);
        if (used_ == buffer_.size()) {
            flush_(std::string_view(buffer_.data(), used_));
            used_ = 0;
        }
    }
}

void ChunkSink::finish() {
    if (used_ > 0) flush_(std::string_view(buffer_.data(), used_));
    used_ = 0;
}

void checkUserFile(const ReadFunction& read) {
    const records::IsSpace isSpace;
    auto ignore = [](std::string_view, std::string_view) {};
    forEachWindow(read, true, [&](const char* begin, const char* end) {
        records::forEachRecord(begin, end, isSpace, ignore);
        return true;
    });
}

Streamed streamUserFile(const ReadFunction& read, ChunkSink& out,
                        const std::vector<std::string_view>& leftOut) {
    const records::IsSpace isSpace;
    OrderedWriter writer(out, leftOut);
    bool inOrder = true;
    auto add = [&](std::string_view name, std::string_view hash) {
        // Nothing more is written once the order fails; the caller reads the file whole then,
        // and that reading reports any malformed record.
        if (inOrder) inOrder = writer.add(name, hash);
    };
    const bool whole = forEachWindow(read, false, [&](const char* begin, const char* end) {
        records::forEachRecord(begin, end, isSpace, add);
        writer.endOfWindow();
        return inOrder;
    });
    if (!whole) return Streamed::kNotInOrder;
    writer.finish();
    out.finish();
    return Streamed::kWritten;
}

}  // namespace realmkeep
