// How the user file's bytes are cut into records: shared by the reader that keeps the whole
// file (UserTable) and the ones that stream it a window at a time, so that both accept and
// reject exactly the same files.
#pragma once

#include <cstddef>
#include <cstring>
#include <locale>
#include <string_view>

namespace realmkeep {
namespace records {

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

// How often `c` occurs in [p, end): memchr scans many bytes per step where a byte loop takes
// one, and the file's line feeds and each line's separators are counted this way.
inline size_t countOf(const char* p, const char* end, char c) {
    size_t count = 0;
    while (const void* found = std::memchr(p, c, static_cast<size_t>(end - p))) {
        ++count;
        p = static_cast<const char*>(found) + 1;
    }
    return count;
}

// Throws "RealmKeep add/edit user - Badly formed user file".
[[noreturn]] void badlyFormed();

// Calls onRecord(name, hash) for each record of one line [p, end), stripped of white space at
// both ends first. Empty lines and comments hold none. A line with an odd number of fields is
// rejected before any of its records is passed on.
template <class OnRecord>
void forLineRecords(const char* p, const char* end, const IsSpace& isSpace, OnRecord& onRecord) {
    while (p < end && isSpace(*p)) ++p;
    while (end > p && isSpace(end[-1])) --end;
    if (p == end || *p == '#' || (end - p >= 2 && p[0] == '/' && p[1] == '/')) return;
    if (countOf(p, end, ':') % 2 == 0) badlyFormed();
    for (;;) {
        auto* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(end - p)));
        std::string_view name(p, static_cast<size_t>(colon - p));
        p = colon + 1;
        auto* next = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(end - p)));
        const char* hashEnd = next ? next : end;
        if (hashEnd == p) badlyFormed();
        onRecord(name, std::string_view(p, static_cast<size_t>(hashEnd - p)));
        if (!next) return;
        p = next + 1;
    }
}

// The same for every line of [p, end); the last one need not end with a line feed.
template <class OnRecord>
void forEachRecord(const char* p, const char* end, const IsSpace& isSpace, OnRecord& onRecord) {
    while (p < end) {
        auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* lineEnd = nl ? nl : end;
        forLineRecords(p, lineEnd, isSpace, onRecord);
        p = lineEnd + 1;
    }
}

}  // namespace records
}  // namespace realmkeep
