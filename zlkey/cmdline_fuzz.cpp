// zlkey's command line from hostile bytes: NUL-separated arguments. The parser must never crash,
// and what it accepts names one command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words(1, "zlkey");
    std::string word;
    // At 64 words the loop stops right after a push, so `word` is empty then and the push below
    // makes at most 65.
    for (size_t i = 0; i < size && words.size() < 64; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    words.push_back(word);
    std::vector<const char*> argv;
    // The pointers are taken once `words` has stopped growing; a later push_back could move the
    // strings and leave them dangling.
    for (const std::string& w : words) argv.push_back(w.c_str());
    zlkey::Options options;
    std::string problem;
    if (zlkey::parseArguments(static_cast<int>(argv.size()), argv.data(), options, problem)) {
        if (options.command == zlkey::Command::kNone) std::abort();
    } else if (problem.empty()) {
        // A refusal must say why, as zl_main prints `problem` to the user.
        std::abort();
    }
    uint64_t seconds = 0;
    zlkey::parseValidityTime(word, 1798761600, true, seconds, problem);
    return 0;
}
