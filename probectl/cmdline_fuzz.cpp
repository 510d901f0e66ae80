// Fuzzes the command line: the input is the argument vector, arguments separated by NUL bytes.
// Whatever the arguments, the parser must neither crash nor accept a line that breaks the
// record's rules, and the usage text must be writable afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "probectl/options.h"
#include "usage.h"

namespace {

// Bounds the work per input; a real command line is far shorter.
constexpr size_t kMaxArguments = 256;

class NullBuffer : public std::streambuf {
  protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"probectl"};
    std::string current;
    for (size_t i = 0; i < size && args.size() < kMaxArguments; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (args.size() < kMaxArguments) args.push_back(current);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    resetOptions();
    ParseOutcome outcome = scanArguments(static_cast<int>(args.size()), argv.data());
    if (outcome == ParseOutcome::kAccepted) {
        const OptionRecord& o = options;
        bool valid = o.optionsOK && o.port >= 1 && o.port <= 65535 && o.waitForSeconds >= 0 &&
                     o.host != nullptr && o.fileoutName != nullptr &&
                     (!o.doSetLogLevel || o.logLevel != 0) && (!o.doShutdown || o.shutdownReason) &&
                     (!o.doSetLogFile || o.setLogFile) && o.doGetInfo == !o.categories.empty() &&
                     (o.waitForSeconds == 0 || o.waitForUp);
        for (const char* category : o.categories) valid = valid && category != nullptr;
        if (!valid) std::abort();
    }
    NullBuffer sink;
    std::ostream out(&sink);
    writeUsage(out);
    return 0;
}
