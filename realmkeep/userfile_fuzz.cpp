// Fuzzes the user file reader: any bytes either load or are rejected as badly formed; what
// loads is sorted with unique names and non-empty hashes without separators, and a file
// written from it reads back the same wherever its names and hashes can be written as they are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "user_file.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool writable(const realmkeep::UserRecord& r) {
    // A hash ending in white space loses it when its line is stripped.
    const char last = r.hash.back();
    return realmkeep::userNameProblem(r.name).empty() &&
           !(last == ' ' || (last >= '\t' && last <= '\r'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    realmkeep::UserTable table;
    try {
        table.load(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::runtime_error&) {
        check(table.records().empty());
        return 0;
    }
    const auto& records = table.records();
    bool allWritable = true;
    for (size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        check(!r.hash.empty());
        check(r.name.find_first_of(":\n") == std::string_view::npos);
        check(r.hash.find_first_of(":\n") == std::string_view::npos);
        if (i > 0) check(records[i - 1].name < r.name);
        check(table.find(r.name) == &r);
        allWritable = allWritable && writable(r);
    }
    if (!allWritable) return 0;
    realmkeep::UserTable again;
    again.load(realmkeep::renderUserFile({}, table));
    check(again.records().size() == records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        check(again.records()[i].name == records[i].name);
        check(again.records()[i].hash == records[i].hash);
    }
    return 0;
}
