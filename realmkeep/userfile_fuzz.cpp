// Fuzzes the user file reader: any bytes either load or are rejected as badly formed; what
// loads is sorted with unique names and non-empty hashes without separators, and a file
// written from it reads back the same wherever its names and hashes can be written as they are.
// The readers that stream the file agree: the check rejects exactly what the load rejects, and
// the streamed rewrite writes the loaded table's bytes or leaves the file to the load.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "user_file.h"
#include "user_stream.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool writable(const realmkeep::UserRecord& r) {
    // A hash ending in white space loses it when its line is stripped. Names refused for their
    // length alone (empty, too long) still read back.
    const char last = r.hash.back();
    const std::string problem = realmkeep::userNameProblem(r.name);
    return (problem.empty() || problem == realmkeep::userNameLengthProblem(r.name)) &&
           !(last == ' ' || (last >= '\t' && last <= '\r'));
}

realmkeep::ReadFunction readerOf(const std::string& content) {
    size_t offset = 0;
    // Small pieces, so that lines cross the reads.
    return [&content, offset](char* buffer, size_t size) mutable {
        const size_t n = std::min({size, size_t{7}, content.size() - offset});
        std::memcpy(buffer, content.data() + offset, n);
        offset += n;
        return n;
    };
}

// Whether `action` throws the loader's error.
template <class Action>
bool rejects(Action action) {
    try {
        action();
    } catch (const std::runtime_error&) {
        return true;
    }
    return false;
}

// The streamed rewrite leaving out `name`: "" when it leaves the file to the load.
bool streamed(const std::string& content, std::string_view name, std::string& out) {
    realmkeep::ChunkSink sink([&](std::string_view bytes) { out.append(bytes); }, 5);
    return realmkeep::streamUserFile(readerOf(content), sink, {name}) ==
           realmkeep::Streamed::kWritten;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    realmkeep::UserTable table;
    const bool checkRejects = rejects([&] { realmkeep::checkUserFile(readerOf(content)); });
    std::string rewritten;
    bool written = false;
    const bool streamRejects = rejects([&] { written = streamed(content, "u", rewritten); });
    try {
        table.load(content);
    } catch (const std::runtime_error&) {
        check(table.records().empty());
        check(checkRejects);
        check(!written);
        return 0;
    }
    check(!checkRejects && !streamRejects);
    if (written) {
        table.remove("u");
        check(rewritten == realmkeep::renderUserFile(0, table).view());
        table.load(content);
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
