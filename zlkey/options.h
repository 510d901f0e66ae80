// zlkey's command line: which of its commands to run and with what. Pure: parsing touches no
// file, so that every refusal is tested (and fuzzed) apart from the commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zlkey {

enum class Command {
    kNone,
    kHelp,
    kVersion,
    kNewAuthority,
    kSignClient,
    kSignComponent,
    kShow,
    kRevoke,
    kShowRevocations,
    kFingerprint,
};

struct Options {
    Command command = Command::kNone;
    std::string file;  // the command's own argument: FILE, PUBFILE, CERTFILE, LIST
    std::string authorityFile;
    std::string comment;
    bool hasComment = false;
    std::string role;  // "monitor" or "admin"
    std::string name;
    bool hasName = false;
    std::vector<std::string> principals;  // as given, split at commas
    uint64_t serial = 0;
    bool hasSerial = false;
    std::string validFrom;  // as given: checked against the clock when the command runs
    std::string validTo;
    bool hasValid = false;
    std::string output;  // -o
    bool force = false;
    uint64_t number = 0;
    bool hasNumber = false;
    std::vector<uint64_t> revokeSerials;
    std::vector<std::string> serialsFiles;
    std::vector<std::string> keyFiles;
    std::string updateFile;
};

// Parses argv[1..argc): true and `options` filled, or false and `problem` saying what is wrong
// and what to give instead.
bool parseArguments(int argc, const char* const* argv, Options& options, std::string& problem);

// A decimal uint64 with no sign, no leading zero (except "0") and no overflow.
bool parseDecimal(const std::string& text, uint64_t& value);

// FROM or TO of --valid: "YYYY-MM-DD[THH:MM:SSZ]", "now", "+30d" or "+12h" (from now),
// "forever" (TO only: no expiry). False with `problem` set for anything else.
bool parseValidityTime(const std::string& text, uint64_t now, bool isEnd, uint64_t& seconds,
                       std::string& problem);

// The help text.
std::string usage();

}  // namespace zlkey
