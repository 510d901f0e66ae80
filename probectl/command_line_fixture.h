// probectl's command line parsed in a test, given without the program name.
#pragma once

#include <string>
#include <vector>

#include "probectl/options.h"

// Resets the option record and parses `args` into it. The record points into the arguments,
// which therefore live until the next call.
inline ParseOutcome parseCommandLine(std::vector<std::string> args) {
    resetOptions();
    static std::vector<std::string> storage;
    storage = std::move(args);
    storage.insert(storage.begin(), "probectl");
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    return scanArguments(static_cast<int>(storage.size()), argv.data());
}
