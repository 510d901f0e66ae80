#include "user_file.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <locale>
#include <stdexcept>

#include <boost/algorithm/string/trim.hpp>
#include <boost/range/iterator_range.hpp>

#include "messages.h"

namespace realmkeep {
namespace {

const char kBadlyFormed[] = "Badly formed user file";

// White space as the default locale classifies it (in the classic locale: space, tab, line
// feed, vertical tab, form feed, carriage return). The facet is looked up once: asking the
// locale for it per character would cost more than the rest of the parse.
class IsSpace {
  public:
    IsSpace() : locale_(), ctype_(&std::use_facet<std::ctype<char>>(locale_)) {}
    bool operator()(char c) const { return ctype_->is(std::ctype_base::space, c); }

  private:
    std::locale locale_;
    const std::ctype<char>* ctype_;
};

using Range = boost::iterator_range<const char*>;

// How often `c` occurs in [p, end): memchr scans many bytes per step where a byte loop takes
// one, and the file's line feeds and each line's separators are counted this way.
size_t countOf(const char* p, const char* end, char c) {
    size_t count = 0;
    while (const void* found = std::memchr(p, c, static_cast<size_t>(end - p))) {
        ++count;
        p = static_cast<const char*>(found) + 1;
    }
    return count;
}

bool isComment(const Range& line) {
    return line.front() == '#' || (line.size() >= 2 && line[0] == '/' && line[1] == '/');
}

// Appends the pairs of one stripped, non-comment line to `out`.
void parseRecord(const Range& line, UserTable::Records& out) {
    const char* p = line.begin();
    const char* end = line.end();
    // An odd field count (one field included) is rejected before any pair is taken.
    if (countOf(p, end, ':') % 2 == 0) fail(kBadlyFormed);
    for (;;) {
        auto* colon = static_cast<const char*>(std::memchr(p, ':', end - p));
        std::string_view name(p, colon - p);
        p = colon + 1;
        auto* next = static_cast<const char*>(std::memchr(p, ':', end - p));
        const char* hashEnd = next ? next : end;
        if (hashEnd == p) fail(kBadlyFormed);
        out.push_back({name, std::string_view(p, hashEnd - p)});
        if (!next) return;
        p = next + 1;
    }
}

bool byName(const UserRecord& a, const UserRecord& b) {
    return a.name < b.name;
}

// All views point into one buffer in file order, so among equal names the lowest address is
// the first record of that name: ordering by (name, address) and keeping the first of each run
// of equal names keeps the first occurrence, without a stable sort's extra buffer. No two
// records compare equal under this order.
bool byNameThenPlace(const UserRecord& a, const UserRecord& b) {
    int c = a.name.compare(b.name);
    return c < 0 || (c == 0 && a.name.data() < b.name.data());
}

// Files this tool wrote hold the users just added or changed first and all others in name
// order after them. Such a file is put in order by moving those few records into the sorted
// rest, which takes one pass instead of a sort that costs more than the rest of the load.
constexpr size_t kMaxRecordsToMove = 8;

void sortRecords(UserTable::Records& records) {
    size_t sortedFrom = records.empty() ? 0 : records.size() - 1;
    while (sortedFrom > 0 && byNameThenPlace(records[sortedFrom - 1], records[sortedFrom])) {
        --sortedFrom;
    }
    if (sortedFrom > kMaxRecordsToMove) {
        std::sort(records.begin(), records.end(), byNameThenPlace);
        return;
    }
    // Each record before the sorted tail joins it at its place, last first.
    for (size_t i = sortedFrom; i-- > 0;) {
        auto first = records.begin() + static_cast<std::ptrdiff_t>(i);
        auto place = std::lower_bound(first + 1, records.end(), *first, byNameThenPlace);
        std::rotate(first, first + 1, place);
    }
}

}  // namespace

void UserTable::load(ByteBuffer content) {
    content_ = std::move(content);
    records_.clear();
    const char* p = content_.data();
    const char* end = p + content_.size();
    // Most files hold one user per line: one reservation instead of repeated growth.
    records_.reserve(countOf(p, end, '\n') + 1);
    IsSpace isSpace;
    try {
        while (p < end) {
            auto* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
            const char* lineEnd = nl ? nl : end;
            // By reference: a copy of the predicate per line would copy its locale too.
            Range line = boost::algorithm::trim_copy_if(Range(p, lineEnd), std::cref(isSpace));
            if (!line.empty() && !isComment(line)) parseRecord(line, records_);
            p = lineEnd + 1;
        }
    } catch (...) {
        records_.clear();
        content_ = ByteBuffer();
        throw;
    }
    sortRecords(records_);
    records_.erase(
        std::unique(records_.begin(), records_.end(),
                    [](const UserRecord& a, const UserRecord& b) { return a.name == b.name; }),
        records_.end());
}

const UserRecord* UserTable::find(std::string_view name) const {
    auto it = std::lower_bound(records_.begin(), records_.end(), UserRecord{name, {}}, byName);
    return it != records_.end() && it->name == name ? &*it : nullptr;
}

bool UserTable::remove(std::string_view name) {
    auto it = std::lower_bound(records_.begin(), records_.end(), UserRecord{name, {}}, byName);
    if (it == records_.end() || it->name != name) return false;
    records_.erase(it);
    return true;
}

size_t userLinesSize(const UserLines& lines) {
    size_t size = 0;
    for (const auto& line : lines) size += line.first.size() + line.second.size() + 2;
    return size;
}

void writeUserLines(const UserLines& lines, char* out) {
    for (const auto& line : lines) {
        out = std::copy(line.first.begin(), line.first.end(), out);
        *out++ = ':';
        out = std::copy(line.second.begin(), line.second.end(), out);
        *out++ = '\n';
    }
}

ByteBuffer renderUserFile(size_t headSize, const UserTable& rest) {
    size_t size = headSize;
    for (const auto& user : rest.records()) size += user.name.size() + user.hash.size() + 2;
    ByteBuffer out(size);
    out.resize(headSize);
    for (const auto& user : rest.records()) {
        out.append(user.name);
        out.append(':');
        out.append(user.hash);
        out.append('\n');
    }
    return out;
}

ByteBuffer renderUserFile(const UserLines& first, const UserTable& rest) {
    ByteBuffer out = renderUserFile(userLinesSize(first), rest);
    writeUserLines(first, out.data());
    return out;
}

std::string userNameProblem(std::string_view name) {
    if (name.find(':') != std::string_view::npos) return "user name must not contain ':'";
    if (name.find('\n') != std::string_view::npos) return "user name must not contain a line feed";
    if (name.find('\r') != std::string_view::npos) {
        return "user name must not contain a carriage return";
    }
    if (name.empty()) return {};
    IsSpace isSpace;
    if (isSpace(name.front())) return "user name must not begin with white space";
    if (isSpace(name.back())) return "user name must not end with white space";
    if (name.front() == '#') return "user name must not begin with '#'";
    if (name.compare(0, 2, "//") == 0) return "user name must not begin with '//'";
    return {};
}

}  // namespace realmkeep
