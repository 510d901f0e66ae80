#include "user_file.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "messages.h"
#include "user_records.h"

namespace realmkeep {
namespace records {

void badlyFormed() {
    fail("Badly formed user file");
}

}  // namespace records

namespace {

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
    records_.reserve(records::countOf(p, end, '\n') + 1);
    records::IsSpace isSpace;
    auto keep = [this](std::string_view name, std::string_view hash) {
        records_.push_back({name, hash});
    };
    try {
        records::forEachRecord(p, end, isSpace, keep);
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

std::string userNameLengthProblem(std::string_view name) {
    if (name.empty()) return "user name must not be empty";
    if (name.size() > kMaxUserNameBytes) {
        return "user name must not be longer than " + std::to_string(kMaxUserNameBytes) + " bytes";
    }
    return {};
}

std::string userNameProblem(std::string_view name) {
    if (name.find(':') != std::string_view::npos) return "user name must not contain ':'";
    if (name.find('\n') != std::string_view::npos) return "user name must not contain a line feed";
    if (name.find('\r') != std::string_view::npos) {
        return "user name must not contain a carriage return";
    }
    std::string length = userNameLengthProblem(name);
    if (!length.empty()) return length;
    records::IsSpace isSpace;
    if (isSpace(name.front())) return "user name must not begin with white space";
    if (isSpace(name.back())) return "user name must not end with white space";
    if (name.front() == '#') return "user name must not begin with '#'";
    if (name.compare(0, 2, "//") == 0) return "user name must not begin with '//'";
    return {};
}

}  // namespace realmkeep
