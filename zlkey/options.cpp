/*
 * Turns the command line into Options. Parser walks the arguments once, storing each value and
 * noting which options were used, and checks the combination at the end, because options may stand
 * before the command they belong to. The first problem stops the parse: its text goes into the
 * caller's string and false travels up, with nothing printed here. Validity times are stored as
 * text; the signing command turns them into seconds with parseValidityTime, where the clock's
 * reading is known.
 */
#include "options.h"

#include <cstring>

#include "zlidentity/certificate.h"
#include "zlidentity/validity.h"

namespace zlkey {

namespace management = com::zelto::management;

namespace {

// Ties a command's flag to its enum value.
struct CommandRow {
    const char* flag;
    Command command;
    // True when the flag's own value is a file name, kept in Options::file: "--show x" and
    // "--show=x" both store "x".
    bool takesFile;
};

// For a command with two flags the first row is the one messages use, so "--help" stands before
// "-h".
const CommandRow kCommands[] = {
    {"--new-authority", Command::kNewAuthority, true},
    {"--sign-client", Command::kSignClient, true},
    {"--sign-component", Command::kSignComponent, true},
    {"--show", Command::kShow, true},
    {"--revoke", Command::kRevoke, false},
    {"--show-revocations", Command::kShowRevocations, true},
    {"--fingerprint", Command::kFingerprint, true},
    {"--help", Command::kHelp, false},
    {"-h", Command::kHelp, false},
    {"--version", Command::kVersion, false},
};

// Which commands each option goes with.
struct OptionRow {
    const char* flag;
    std::vector<Command> commands;
};

// finish() checks an option against its row here, and one without a row would pass with any
// command that takes options. A new option needs a row here as well as a branch in Parser::one.
const OptionRow kOptionUse[] = {
    {"--comment", {Command::kNewAuthority}},
    {"--authority", {Command::kSignClient, Command::kSignComponent, Command::kRevoke}},
    {"--role", {Command::kSignClient}},
    {"--principals", {Command::kSignComponent}},
    {"--name", {Command::kSignClient, Command::kSignComponent}},
    {"--serial", {Command::kSignClient, Command::kSignComponent, Command::kRevoke}},
    {"--valid", {Command::kSignClient, Command::kSignComponent}},
    {"-o", {Command::kSignClient, Command::kSignComponent, Command::kRevoke}},
    {"--force",
     {Command::kNewAuthority, Command::kSignClient, Command::kSignComponent, Command::kRevoke}},
    {"--number", {Command::kRevoke}},
    {"--serials-file", {Command::kRevoke}},
    {"--key", {Command::kRevoke}},
    {"--update", {Command::kRevoke}},
};

const char* commandFlag(Command command) {
    for (const CommandRow& row : kCommands) {
        if (row.command == command) return row.flag;
    }
    return "";
}

// Empty parts are kept: "a:1,,b:2" gives three parts and an empty text gives one empty part. A
// stray comma thus reaches the check of principals in sign() and is not silently dropped.
std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = text.find(',', at);
        // With no comma left the count is npos, which takes the rest of the text.
        parts.push_back(text.substr(at, comma == std::string::npos ? comma : comma - at));
        if (comma == std::string::npos) return parts;
        at = comma + 1;
    }
}

// One parse of one command line. It writes straight into the caller's Options and problem text, so
// both must outlive it, and Options may be half filled after a failure.
class Parser {
  public:
    Parser(int argc, const char* const* argv, Options& options, std::string& problem)
        : argc_(argc), argv_(argv), o_(options), problem_(problem) {}

    bool run() {
        // Starts at 1 to pass over the program's name. The index is a member because valueOf moves
        // it on when it takes the next argument as a value.
        for (index_ = 1; index_ < argc_; ++index_) {
            std::string arg = argv_[index_];
            std::string value;
            bool inlineValue = false;
            const std::size_t equals = arg.find('=');
            // Just the long flags split, at the first '=': "--name=a=b" gives the name "a=b",
            // while "-o=x" stays whole and is an unknown option.
            if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
                value = arg.substr(equals + 1);
                arg = arg.substr(0, equals);
                inlineValue = true;
            }
            // A null pointer means that no '=' was given, which is different from "--name=" with
            // its empty value.
            if (!one(arg, inlineValue ? &value : nullptr)) return false;
        }
        return finish();
    }

  private:
    // Returns false so that a caller can write `return reject(...)`.
    bool reject(const std::string& why) {
        problem_ = why;
        return false;
    }

    // The value of `flag`: after '=' or the next argument.
    bool valueOf(const std::string& flag, const std::string* inlineValue, std::string& value) {
        if (inlineValue != nullptr) {
            value = *inlineValue;
            return true;
        }
        if (index_ + 1 >= argc_) return reject(flag + " needs a value");
        // The next argument is taken whatever it looks like, so a value may begin with a dash.
        value = argv_[++index_];
        return true;
    }

    // Refuses a repeated option, so that neither of two values is silently preferred.
    bool once(bool& seen, const std::string& flag) {
        if (seen) return reject(flag + " is given twice");
        seen = true;
        return true;
    }

    // Also reads --number, which has the same range.
    bool serial(const std::string& flag, const std::string& text, uint64_t& out) {
        if (!parseDecimal(text, out)) {
            return reject(flag + " '" + text + "' is not a number from 0 to 18446744073709551615");
        }
        return true;
    }

    // Handles one argument and, through valueOf, its value. Command flags are tried first; what is
    // left is recorded as an option and matched by name.
    bool one(const std::string& arg, const std::string* inlineValue) {
        for (const CommandRow& row : kCommands) {
            if (arg != row.flag) continue;
            // Also refuses the same command given twice.
            if (o_.command != Command::kNone) {
                return reject(std::string("give one command: ") + commandFlag(o_.command) +
                              " and " + row.flag + " were both given");
            }
            o_.command = row.command;
            if (!row.takesFile) {
                if (inlineValue != nullptr) return reject(arg + " takes no value");
                return true;
            }
            return valueOf(arg, inlineValue, o_.file);
        }
        // Recorded for finish(), which may not know the command until the last argument is read.
        used_.push_back(arg);
        std::string value;
        if (arg == "--force") {
            if (inlineValue != nullptr) return reject("--force takes no value");
            return once(o_.force, arg);
        }
        if (arg == "--comment") {
            // hasComment tells an empty comment from none at all; newAuthority puts in the default
            // just for the latter.
            return once(o_.hasComment, arg) && valueOf(arg, inlineValue, o_.comment);
        }
        if (arg == "--authority") {
            return once(seenAuthority_, arg) && valueOf(arg, inlineValue, o_.authorityFile);
        }
        if (arg == "--role") {
            if (!once(seenRole_, arg) || !valueOf(arg, inlineValue, o_.role)) return false;
            // sign() relies on this check when it treats a role other than "admin" as monitor.
            if (o_.role != "monitor" && o_.role != "admin") {
                return reject("--role '" + o_.role + "' is not monitor or admin");
            }
            return true;
        }
        if (arg == "--name") return once(o_.hasName, arg) && valueOf(arg, inlineValue, o_.name);
        if (arg == "--principals") {
            if (!once(seenPrincipals_, arg) || !valueOf(arg, inlineValue, value)) return false;
            o_.principals = splitCommas(value);
            return true;
        }
        if (arg == "--serial") {
            if (!valueOf(arg, inlineValue, value)) return false;
            uint64_t number = 0;
            if (!serial(arg, value, number)) return false;
            // Repeated for --revoke (several serials); once for a certificate.
            o_.revokeSerials.push_back(number);
            // Holds the last serial given. finish() refuses a second one for the signing commands.
            o_.serial = number;
            o_.hasSerial = true;
            return true;
        }
        if (arg == "--valid") {
            if (!once(o_.hasValid, arg) || !valueOf(arg, inlineValue, value)) return false;
            // FROM may be a time of day with colons of its own: "2027-01-01T00:00:00Z:forever".
            const bool fromIsFullTime = value.size() > 20 && value[10] == 'T' && value[20] == ':';
            // In the example the first colon is at 13, inside the time, so the split is at 20.
            // "now:+30d" splits at 3, and colons in TO do no harm because they come after the
            // split.
            const std::size_t split = fromIsFullTime ? 20 : value.find(':');
            if (split == std::string::npos) {
                return reject("--valid '" + value + "' is not FROM:TO (as in now:+30d)");
            }
            o_.validFrom = value.substr(0, split);
            o_.validTo = value.substr(split + 1);
            return true;
        }
        if (arg == "-o") return once(seenOutput_, arg) && valueOf(arg, inlineValue, o_.output);
        if (arg == "--number") {
            return once(o_.hasNumber, arg) && valueOf(arg, inlineValue, value) &&
                   serial(arg, value, o_.number);
        }
        if (arg == "--serials-file") {
            if (!valueOf(arg, inlineValue, value)) return false;
            o_.serialsFiles.push_back(value);
            return true;
        }
        if (arg == "--key") {
            if (!valueOf(arg, inlineValue, value)) return false;
            o_.keyFiles.push_back(value);
            return true;
        }
        if (arg == "--update") {
            return once(seenUpdate_, arg) && valueOf(arg, inlineValue, o_.updateFile);
        }
        // A stray word that belongs to no flag ends here as well.
        return reject("unknown option '" + arg + "'");
    }

    bool need(bool present, const char* flag) {
        if (!present) {
            return reject(std::string(commandFlag(o_.command)) + " needs " + flag);
        }
        return true;
    }

    // Checks what needs the whole command line: that there is a command, that the options used fit
    // it, and that the ones it requires are there. The command is checked first because the later
    // messages name it.
    bool finish() {
        if (o_.command == Command::kNone) {
            return reject(
                "give a command: --new-authority, --sign-client, --sign-component, "
                "--show, --revoke, --show-revocations or --fingerprint");
        }
        for (const std::string& flag : used_) {
            for (const OptionRow& row : kOptionUse) {
                if (flag != row.flag) continue;
                bool fits = false;
                for (const Command c : row.commands) fits = fits || c == o_.command;
                if (!fits) {
                    return reject(flag + " does not go with " + commandFlag(o_.command));
                }
            }
        }
        if (o_.command == Command::kHelp || o_.command == Command::kVersion) {
            return used_.empty() ||
                   reject(std::string(commandFlag(o_.command)) + " takes no option");
        }
        // Catches an empty name, as in "--show=". --revoke takes its files from options instead.
        if (o_.file.empty() && o_.command != Command::kRevoke) {
            return reject(std::string(commandFlag(o_.command)) + " needs a file name");
        }
        // Could not be refused while reading, as --serial may come before the command.
        if (o_.command != Command::kRevoke && o_.revokeSerials.size() > 1) {
            return reject("--serial is given twice");
        }
        const bool signing =
            o_.command == Command::kSignClient || o_.command == Command::kSignComponent;
        if (signing) {
            if (!need(seenAuthority_, "--authority FILE") || !need(o_.hasName, "--name NAME") ||
                !need(o_.hasSerial, "--serial N") || !need(o_.hasValid, "--valid FROM:TO")) {
                return false;
            }
            // need() saw that --name was given, not that it holds text.
            if (o_.name.empty()) return reject("--name is empty");
        }
        if (o_.command == Command::kSignClient && !need(seenRole_, "--role monitor|admin")) {
            return false;
        }
        if (o_.command == Command::kSignComponent &&
            !need(seenPrincipals_, "--principals host:port[,host:port...]")) {
            return false;
        }
        if (o_.command == Command::kRevoke) {
            // -o is required because there is no public key file to derive a name from.
            if (!need(seenAuthority_, "--authority FILE") || !need(o_.hasNumber, "--number N") ||
                !need(seenOutput_, "-o LIST")) {
                return false;
            }
        } else {
            // A certificate's one serial is in o_.serial; the list is for --revoke.
            o_.revokeSerials.clear();
        }
        return true;
    }

    int argc_;
    const char* const* argv_;
    Options& o_;
    std::string& problem_;
    int index_ = 1;
    // Option flags in the order given, repeats included, without their values.
    std::vector<std::string> used_;
    // These flags serve options whose presence Options itself does not record.
    bool seenAuthority_ = false;
    bool seenRole_ = false;
    bool seenPrincipals_ = false;
    bool seenOutput_ = false;
    bool seenUpdate_ = false;
};

}  // namespace

// Accepts plain digits with no sign, space or leading zero, so each number has one spelling. 20
// digits is the length of the largest value, 18446744073709551615. `value` is left alone on
// failure.
bool parseDecimal(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 20 || (text[0] == '0' && text.size() > 1)) return false;
    uint64_t result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, as the product could wrap. After 1844674407370955161 a digit 5
        // gives a bound of 1844674407370955161 and passes; a digit 6 gives 1844674407370955160 and
        // is refused.
        if (result > (UINT64_MAX - digit) / 10) return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

// Turns one end of --valid into seconds. `isEnd` decides whether "forever" is allowed, and
// `problem` is set on failure.
bool parseValidityTime(const std::string& text, uint64_t now, bool isEnd, uint64_t& seconds,
                       std::string& problem) {
    if (text == "now") {
        seconds = now;
        return true;
    }
    if (text == "forever") {
        if (!isEnd) {
            problem = "'forever' is for the end of --valid (as in now:forever)";
            return false;
        }
        seconds = management::kNoExpiry;
        return true;
    }
    // The shortest such text is "+1d", hence 3 characters.
    if (text.size() >= 3 && text[0] == '+' && (text.back() == 'd' || text.back() == 'h')) {
        uint64_t count = 0;
        const uint64_t unit = text.back() == 'd' ? 86400 : 3600;
        // The digits lie between '+' and the unit: "+12h" gives 12 * 3600 = 43200 seconds. Zero is
        // refused, and the division keeps the sum at or below UINT64_MAX - 1 without overflowing.
        // A count that fails goes on to the date parser and the message below.
        if (parseDecimal(text.substr(1, text.size() - 2), count) && count > 0 &&
            count <= (UINT64_MAX - 1 - now) / unit) {
            seconds = now + count * unit;
            return true;
        }
    }
    if (management::parseUtcTime(text, seconds)) return true;
    problem = "'" + text +
              "' is not a time: give YYYY-MM-DD, YYYY-MM-DDTHH:MM:SSZ, now, +30d, +12h" +
              (isEnd ? " or forever" : "");
    return false;
}

// Starts from fresh Options, so nothing from an earlier parse remains. `problem` is not touched on
// success.
bool parseArguments(int argc, const char* const* argv, Options& options, std::string& problem) {
    options = Options();
    return Parser(argc, argv, options, problem).run();
}

// Written by hand, not built from the tables above, so a change to a command or option must be
// repeated here.
std::string usage() {
    return "Usage:\n"
           "  zlkey --new-authority FILE [--comment TEXT] [--force]\n"
           "  zlkey --sign-client PUBFILE --authority FILE --role monitor|admin --name NAME\n"
           "        --serial N --valid FROM:TO [-o CERT] [--force]\n"
           "  zlkey --sign-component PUBFILE --authority FILE --principals host:port[,...]\n"
           "        --name NAME --serial N --valid FROM:TO [-o CERT] [--force]\n"
           "  zlkey --show CERTFILE\n"
           "  zlkey --revoke --authority FILE --number N [--serial N ...] [--serials-file F ...]\n"
           "        [--key PUBFILE ...] [--update OLDLIST] -o LIST [--force]\n"
           "  zlkey --show-revocations LIST\n"
           "  zlkey --fingerprint FILE\n"
           "  zlkey --help | --version\n"
           "FROM and TO: YYYY-MM-DD, YYYY-MM-DDTHH:MM:SSZ (UTC), now, +30d, +12h; TO also "
           "forever.\n"
           "The certificate goes to PUBFILE without .pub, with -cert.pub, unless -o names it.\n"
           "No file is replaced unless --force is given. See zlkey(1).\n";
}

}  // namespace zlkey
