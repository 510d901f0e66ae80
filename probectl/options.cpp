/*
 * Turns the command line into settings in the global options record, or into a reason for refusing
 * it. Each argument is looked up in a table whose rows say how it is spelled and what it does: set
 * a flag, pass a value to a handler, or run a special case. Handlers write straight into the
 * record and judge one value; combinations of options are judged once the whole line has been
 * read. A refused line leaves the record half filled and a scan does not clear it, so a second
 * scan needs resetOptions first.
 */
#include "probectl/options.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "id_tuple_text.h"
#include "known_removal.h"
#include "usage.h"
#include "zlclient.h"
#include "zlcommon.h"

OptionRecord options;

namespace {
std::string lastRejection;
}  // namespace

// Clears the last rejection along with the settings, so that no reason from an earlier scan
// outlives the record it belonged to.
void resetOptions() {
    options = OptionRecord();
    lastRejection.clear();
}

// The reference is to the stored text itself, so the next scan or reset changes what the caller
// sees; copy it to keep it. It is empty after any outcome but a rejection.
const std::string& rejectionReason() {
    return lastRejection;
}

namespace {

using Flag = bool OptionRecord::*;
using com::zelto::message::ComponentIDTuple;

// The kind decides which of a Row's last four members are used and which branch of Scanner::apply
// runs. kVersion and kHelp end the scan in Scanner::run and never get as far as apply.
enum class Kind { kVersion, kHelp, kFlag, kValue, kGetAll, kDisconnect, kRequest };

// Applies a value; false rejects the command line, with `*problem` saying why.
using ValueHandler = bool (*)(const char* value, std::string* problem);

// One option. The short form is tried before the long one; a prefix short form also matches a
// longer argument, whose rest is then the value.
struct Row {
    const char* shortForm;  // null: long form only
    bool prefix;
    const char* longForm;
    Kind kind;
    Flag flag;                              // Kind::kFlag
    ValueHandler handler;                   // Kind::kValue
    ComponentIDTuple OptionRecord::*tuple;  // Kind::kDisconnect
    const char* OptionRecord::*reason;      // Kind::kDisconnect
};

// strtol in base 10, saturated to int so that every platform reads a huge number the same way
// (as the 32-bit target does) and the range checks see it.
int toInt(const char* text) {
    // Without the clamp a 64-bit long would be cut to its low bits: 4294967297 would become 1 and
    // pass as a valid port. Text that starts with no number gives 0, which setPort and setWaitFor
    // take as their sign of failure.
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

std::string quoted(const char* text) {
    return std::string("'") + text + "'";
}

// Called once toInt has returned 0, to pick the message: "0" holds a digit and is a number out of
// range, while "abc" holds none and is not a number.
bool hasDigit(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p >= '0' && *p <= '9') return true;
    }
    return false;
}

std::string portOutOfRange(const char* text) {
    return std::string("port ") + text + " is out of range 1-65535";
}

bool setOutput(const char* value, std::string* /*problem*/) {
    options.tofile = true;
    options.fileoutName = value;
    return true;
}

bool setHost(const char* value, std::string* /*problem*/) {
    options.host = value;
    return true;
}

bool setPort(const char* value, std::string* problem) {
    options.port = toInt(value);
    // Only 0 is refused here. Other values outside 1-65535, such as 70000 or -5, are stored and
    // left to Scanner::check, so the last port given is the one that counts: "-p 70000 -p 80" is
    // accepted.
    if (options.port != 0) return true;
    *problem =
        hasDigit(value) ? portOutOfRange(value) : "port " + quoted(value) + " is not a number";
    return false;
}

bool setWaitFor(const char* value, std::string* problem) {
    options.waitForSeconds = toInt(value);
    // A negative time passes this test and is refused by Scanner::check at the end of the line.
    if (options.waitForSeconds == 0) {
        *problem = hasDigit(value)
                       ? std::string("wait time ") + value + " is not a positive number of seconds"
                       : "wait time " + quoted(value) + " is not a number";
        return false;
    }
    // A wait time implies waiting: this is the same flag that -w sets, so -w need not be given
    // too.
    options.waitForUp = true;
    return true;
}

// Seconds, with an optional fraction, rounded up to whole milliseconds. Read by hand rather
// than with strtod, whose decimal point follows the locale.
bool setTimeout(const char* value, std::string* problem) {
    // Far beyond any real run, and small enough that a deadline in milliseconds cannot overflow.
    constexpr int64_t kMaxSeconds = int64_t{1} << 40;
    // The value is read in one pass, without sign, blanks or exponent. "1.2345" gives 1 second,
    // 234 milliseconds and a remainder, so 1235 ms; "0.9999" gives 999 and a remainder, so 1000
    // ms, the carry coming out right because the two parts are simply added.
    const char* p = value;
    int64_t seconds = 0;
    int64_t millis = 0;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; ++p, digits = true) {
        // Digits stop being added once the limit is passed, so a very long number cannot overflow:
        // the value ends at no more than ten times the limit plus 9. It also stays above the
        // limit, and the range check below still refuses it.
        if (seconds <= kMaxSeconds) seconds = seconds * 10 + (*p - '0');
    }
    if (*p == '.') {
        int position = 0;
        bool rest = false;  // a non-zero digit below the millisecond
        for (++p; *p >= '0' && *p <= '9'; ++p, ++position, digits = true) {
            if (position < 3) {
                millis = millis * 10 + (*p - '0');
            } else if (*p != '0') {
                rest = true;
            }
        }
        // Pads a short fraction to three places: ".5" has read 5 at position 1 and becomes 500.
        for (; position < 3; ++position) millis *= 10;
        if (rest) ++millis;
    }
    // One digit on either side of the point is enough, so "5." and ".5" are accepted, while ".",
    // an empty value, "-1" and "5s" are not.
    if (!digits || *p != '\0') {
        *problem = "timeout " + quoted(value) + " is not a number of seconds";
        return false;
    }
    if (seconds > kMaxSeconds) {
        *problem = std::string("timeout ") + value + " is too long";
        return false;
    }
    options.timeoutMs = seconds * 1000 + millis;
    // Because of the rounding up, only a true zero gets here: "0.0001" has already become 1 ms.
    if (options.timeoutMs == 0) {
        *problem = std::string("timeout ") + value + " is not more than 0 seconds";
        return false;
    }
    return true;
}

bool addCategory(const char* value, std::string* /*problem*/) {
    // Can be given several times: each use adds one category, kept in command-line order.
    options.doGetInfo = true;
    // An empty category asks the component for the list of all of them.
    options.categories.push_back(*value != '\0' ? value : "categories");
    return true;
}

bool setShutdown(const char* value, std::string* /*problem*/) {
    options.doShutdown = true;
    options.shutdownReason = value;
    return true;
}

bool setLogLevel(const char* value, std::string* problem) {
    options.doSetLogLevel = true;
    options.logLevel = com::zelto::generic_component::stringToLogLevel(value);
    // Level 0 is taken to mean that the name was not recognised.
    if (options.logLevel != 0) return true;
    *problem = "unknown log level " + quoted(value) +
               " (TRACE, DEBUG, INFO, WARN, ERROR, FATAL, CRIT or OFF)";
    return false;
}

bool setLogFile(const char* value, std::string* /*problem*/) {
    options.doSetLogFile = true;
    options.setLogFile = value;
    return true;
}

bool setRevocationList(const char* value, std::string* /*problem*/) {
    options.doSetRevocationList = true;
    options.revocationListFile = value;
    return true;
}

bool setGenerateKey(const char* value, std::string* problem) {
    // A null pointer means that the option was not given, which is how Scanner::check tells; hence
    // an empty name is refused rather than stored as a valid one. The pointer leads into the
    // command line, so argv has to outlive the options record.
    options.generateKeyFile = value;
    if (*value != '\0') return true;
    *problem = "--generate-key needs a file name";
    return false;
}

bool setKeyComment(const char* value, std::string* /*problem*/) {
    options.keyComment = value;
    return true;
}

bool setFingerprint(const char* value, std::string* problem) {
    options.fingerprintFile = value;
    if (*value != '\0') return true;
    *problem = "--fingerprint needs a file name";
    return false;
}

bool setRemoveComponent(const char* value, std::string* problem) {
    options.removeComponent = value;
    std::string host;
    uint16_t port = 0;
    // The address is split only to check its form. The host and port found are dropped, and the
    // record keeps the text as it was given.
    if (splitComponentAddress(value, &host, &port)) return true;
    *problem = std::string(
                   "--remove-component needs HOST:PORT (an IPv6 address in brackets, as "
                   "in [::1]:15903), not '") +
               value + "'";
    return false;
}

constexpr Row flagRow(const char* shortForm, const char* longForm, Flag flag) {
    return {shortForm, false, longForm, Kind::kFlag, flag, nullptr, nullptr, nullptr};
}
constexpr Row valueRow(const char* shortForm, const char* longForm, ValueHandler handler) {
    // A value option with a short form also accepts the value attached, as in "-p15904". One with
    // only a long form needs the value as the next argument; "--timeout=5" matches no row and is
    // an unknown option.
    return {shortForm, shortForm != nullptr, longForm, Kind::kValue, nullptr, handler, nullptr,
            nullptr};
}
constexpr Row disconnectRow(const char* shortForm, const char* longForm,
                            ComponentIDTuple OptionRecord::*tuple,
                            const char* OptionRecord::*reason) {
    return {shortForm, true, longForm, Kind::kDisconnect, nullptr, nullptr, tuple, reason};
}
constexpr Row specialRow(const char* shortForm, const char* longForm, Kind kind) {
    return {shortForm, false, longForm, kind, nullptr, nullptr, nullptr, nullptr};
}

// In the order arguments are tested against them: the first match wins, which is what makes
// "-Vm" differ from "-V" and "-output" mean "-o utput".
constexpr Row kRows[] = {
    specialRow("-V", "--version", Kind::kVersion),
    flagRow("-v", "--verbose", &OptionRecord::verbose),
    flagRow("-u", "--utf8", &OptionRecord::convert),
    flagRow(nullptr, "--json", &OptionRecord::json),
    flagRow(nullptr, "--metrics", &OptionRecord::metrics),
    valueRow("-o", "--output", setOutput),
    specialRow("-h", "--help", Kind::kHelp),
    valueRow("-n", "--hostname", setHost),
    valueRow("-p", "--port", setPort),
    valueRow(nullptr, "--timeout", setTimeout),
    flagRow(nullptr, "--accept-new", &OptionRecord::acceptNew),
    flagRow("-w", "--wait", &OptionRecord::waitForUp),
    flagRow(nullptr, "--pingWhileUp", &OptionRecord::pingWhileUp),
    valueRow("-W", "--waitFor", setWaitFor),
    flagRow("-N", "--getname", &OptionRecord::doGetName),
    flagRow("-T", "--gettype", &OptionRecord::doGetType),
    flagRow("-M", "--getuptime", &OptionRecord::doGetUptime),
    flagRow("-Vm", "--getvmemory", &OptionRecord::doGetVMemory),
    flagRow("-Pm", "--getpmemory", &OptionRecord::doGetPMemory),
    flagRow("-Y", "--getphysical", &OptionRecord::doGetPhysicalId),
    flagRow("-L", "--getlogical", &OptionRecord::doGetLogicalId),
    flagRow("-O", "--getloglevel", &OptionRecord::doGetLogLevel),
    flagRow("-C", "--getversion", &OptionRecord::doGetComponentVersion),
    flagRow("-R", "--getproduct", &OptionRecord::doGetProductVersion),
    flagRow("-B", "--getbuild", &OptionRecord::doGetBuildNumber),
    flagRow("-F", "--getplatform", &OptionRecord::doGetBuildPlatform),
    flagRow("-P", "--getpid", &OptionRecord::doGetPID),
    flagRow("-H", "--gethostname", &OptionRecord::doGetHostname),
    flagRow("-U", "--getusername", &OptionRecord::doGetUsername),
    flagRow("-D", "--getdirectory", &OptionRecord::doGetCurrentDirectory),
    flagRow("-E", "--getport", &OptionRecord::doGetPort),
    flagRow("-c", "--getconnections", &OptionRecord::doGetConnections),
    specialRow("-a", "--getall", Kind::kGetAll),
    valueRow("-I", "--getinfo", addCategory),
    flagRow("-d", "--deepping", &OptionRecord::doDeepPing),
    valueRow("-s", "--shutdown", setShutdown),
    valueRow("-l", "--setloglevel", setLogLevel),
    disconnectRow("-xr", "--disconnectreceiver", &OptionRecord::disconnectRxId,
                  &OptionRecord::disconnectRxReason),
    disconnectRow("-xs", "--disconnectsender", &OptionRecord::disconnectSxId,
                  &OptionRecord::disconnectSxReason),
    valueRow(nullptr, "--setLogFile", setLogFile),
    flagRow(nullptr, "--reopenLog", &OptionRecord::doReopenLog),
    valueRow(nullptr, "--setRevocationList", setRevocationList),
    flagRow(nullptr, "--getRevocationLists", &OptionRecord::doGetRevocationLists),
    specialRow("-r", "--dorequest", Kind::kRequest),
    valueRow(nullptr, "--generate-key", setGenerateKey),
    valueRow(nullptr, "--comment", setKeyComment),
    flagRow(nullptr, "--scan-key", &OptionRecord::scanKey),
    valueRow(nullptr, "--fingerprint", setFingerprint),
    valueRow(nullptr, "--remove-component", setRemoveComponent),
};

// The rows of the runs that work on keys instead of carrying out actions on a component.
bool isKeyRow(const Row& row) {
    // Value rows are known by their handler and --scan-key by its flag, as these rows have no kind
    // of their own. A new option for work on keys has to be added here, or it counts as an action
    // on the component and Scanner::check refuses it beside its own kind.
    return row.handler == setGenerateKey || row.handler == setKeyComment ||
           row.handler == setFingerprint || row.handler == setRemoveComponent ||
           row.flag == &OptionRecord::scanKey;
}

constexpr bool sameText(const char* a, const char* b) {
    // Compares character by character at compile time, for the assertion below; std::strcmp is not
    // constexpr. A row added or removed before --wait shifts the index and stops the build until
    // kFirstActionRow is changed to match.
    return *a == *b && (*a == '\0' || sameText(a + 1, b + 1));
}

// Options before this row only shape the run; every later one counts as something to do.
constexpr int kFirstActionRow = 11;
static_assert(sameText(kRows[kFirstActionRow].longForm, "--wait"),
              "-w is the first option that asks for something to be done");

// What -a asks for.
constexpr Flag kGetAll[] = {
    &OptionRecord::doGetName,
    &OptionRecord::doGetType,
    &OptionRecord::doGetUptime,
    &OptionRecord::doGetVMemory,
    &OptionRecord::doGetPMemory,
    &OptionRecord::doGetPhysicalId,
    &OptionRecord::doGetLogicalId,
    &OptionRecord::doGetLogLevel,
    &OptionRecord::doGetComponentVersion,
    &OptionRecord::doGetProductVersion,
    &OptionRecord::doGetBuildNumber,
    &OptionRecord::doGetBuildPlatform,
    &OptionRecord::doGetPID,
    &OptionRecord::doGetHostname,
    &OptionRecord::doGetUsername,
    &OptionRecord::doGetCurrentDirectory,
    &OptionRecord::doGetPort,
    &OptionRecord::doGetConnections,
};

// Does `arg` select `row`? On a prefix match with text after the prefix, `*attached` is that
// text; otherwise null.
bool matches(const Row& row, const char* arg, const char** attached) {
    *attached = nullptr;
    if (row.shortForm != nullptr) {
        // The exact match comes first, so an attached value is never empty: "-o" alone leaves it
        // null and the value is taken from the next argument.
        if (std::strcmp(arg, row.shortForm) == 0) return true;
        size_t n = std::strlen(row.shortForm);
        if (row.prefix && std::strncmp(arg, row.shortForm, n) == 0) {
            *attached = arg + n;
            return true;
        }
    }
    return std::strcmp(arg, row.longForm) == 0;
}

// Walks the arguments once. The position next_ is shared: run takes an option, then value and
// collectRequest move past whatever belongs to it, so run goes on at the next option. It never
// moves back, so a Scanner serves for one scan.
class Scanner {
  public:
    Scanner(int argc, char** argv) : argc_(argc), argv_(argv) {}

    ParseOutcome run() {
        while (next_ < argc_) {
            const char* arg = argv_[next_++];
            const char* attached = nullptr;
            // Counts the rows passed over. It ends as the index of the matching row, or as the
            // size of the table when none matched, and is compared with kFirstActionRow below.
            int index = 0;
            for (const Row& row : kRows) {
                if (matches(row, arg, &attached)) break;
                ++index;
            }
            if (index == static_cast<int>(sizeof kRows / sizeof kRows[0])) {
                return reject(arg[0] == '-' ? "unknown option " + quoted(arg)
                                            : "unexpected argument " + quoted(arg));
            }
            const Row& row = kRows[index];
            // Version and help end the scan at once: later arguments are not looked at and check
            // does not run. "-p 70000 -h" therefore gives help, whereas "-p 0 -h" is refused,
            // because setPort has already failed.
            if (row.kind == Kind::kVersion) return ParseOutcome::kVersion;
            if (row.kind == Kind::kHelp) return ParseOutcome::kHelp;
            if (index >= kFirstActionRow) options.optionsOK = true;
            if (index >= kFirstActionRow && !isKeyRow(row)) componentAction_ = true;
            if (!apply(row, arg, attached)) return ParseOutcome::kRejected;
        }
        return check();
    }

    std::string problem;

  private:
    ParseOutcome reject(std::string why) {
        problem = std::move(why);
        return ParseOutcome::kRejected;
    }

    // The checks on the whole line, once every argument has been applied.
    ParseOutcome check() {
        if (options.port < 1 || options.port > 65535) {
            return reject(portOutOfRange(portText_ != nullptr ? portText_ : "?"));
        }
        if (options.waitForSeconds < 0) {
            return reject("wait time " + std::to_string(options.waitForSeconds) +
                          " is not a positive number of seconds");
        }
        // Set by any option from --wait on, including those for keys. "--comment x" alone thus
        // passes here and is refused by the next check, with the more fitting message.
        if (!options.optionsOK) {
            return reject("no action given (for example -N, -a or -d; -h lists them all)");
        }
        if (options.keyComment != nullptr && options.generateKeyFile == nullptr) {
            return reject("--comment only goes with --generate-key");
        }
        // Options before --wait do not count as actions, so a key run may still be given -v or
        // --output.
        if (options.generateKeyFile != nullptr && componentAction_) {
            return reject(
                "--generate-key makes a key pair and contacts no component: give no action with "
                "it");
        }
        if (options.fingerprintFile != nullptr && componentAction_) {
            return reject(
                "--fingerprint shows a key file's fingerprint and contacts no component: give no "
                "action with it");
        }
        if (options.removeComponent != nullptr && componentAction_) {
            return reject(
                "--remove-component edits the known-components file and contacts no component: "
                "give no action with it");
        }
        if (options.scanKey && componentAction_) {
            return reject("--scan-key only asks the component for its key: give no action with it");
        }
        // At most one of these runs may be asked for. The names are reported in the order of this
        // list, not that of the command line: "--scan-key --fingerprint f" is refused as
        // "--fingerprint and --scan-key".
        const char* keyRuns[] = {
            options.generateKeyFile != nullptr ? "--generate-key" : nullptr,
            options.fingerprintFile != nullptr ? "--fingerprint" : nullptr,
            options.scanKey ? "--scan-key" : nullptr,
            options.removeComponent != nullptr ? "--remove-component" : nullptr};
        const char* first = nullptr;
        for (const char* run : keyRuns) {
            if (run == nullptr) continue;
            if (first != nullptr) {
                return reject(std::string(first) + " and " + run + " cannot be given together");
            }
            first = run;
        }
        // Here `first` is the only key run given, or null if there was none.
        if (options.acceptNew && first != nullptr) {
            return reject(std::string("--accept-new goes with actions on a component, not with ") +
                          first);
        }
        if (options.json && options.metrics) {
            return reject(
                "--json and --metrics cannot be given together: each replaces the results");
        }
        return ParseOutcome::kAccepted;
    }

    bool fail(std::string why) {
        problem = std::move(why);
        return false;
    }

    // The attached value, else the next argument whatever it looks like; null when missing.
    const char* value(const char* attached) {
        // Taking the next argument unseen lets a value begin with a dash, but it also means that
        // "-n -v" sets the host to "-v" and does not turn on verbose.
        if (attached != nullptr) return attached;
        if (next_ >= argc_) return nullptr;
        return argv_[next_++];
    }

    bool apply(const Row& row, const char* arg, const char* attached) {
        switch (row.kind) {
            case Kind::kFlag:
                options.*row.flag = true;
                return true;
            case Kind::kGetAll:
                // Only switches flags on, so -a can be combined with other actions in any order,
                // and "-a -N" is the same as "-a".
                for (Flag flag : kGetAll) options.*flag = true;
                return true;
            case Kind::kValue: {
                const char* v = value(attached);
                if (v == nullptr) return fail("option " + quoted(arg) + " needs a value");
                // The handler stores only the number. The text is kept here so that check can
                // quote the port as it was typed, even when toInt has saturated it.
                if (row.handler == setPort) portText_ = v;
                return row.handler(v, &problem);
            }
            case Kind::kDisconnect: {
                const char* v = value(attached);
                if (v == nullptr) {
                    return fail("option " + quoted(arg) + " needs an ID tuple and a reason");
                }
                if (!parseIdTuple(v, &(options.*row.tuple), &problem)) return false;
                // The reason is always an argument of its own, since text attached to the option
                // is the ID tuple. It is taken whatever it looks like, even if it begins with a
                // dash.
                const char* reason = value(nullptr);
                if (reason == nullptr) {
                    return fail("option " + quoted(arg) + " needs a reason after the ID tuple");
                }
                options.*row.reason = reason;
                return true;
            }
            case Kind::kRequest:
                if (collectRequest()) return true;
                return fail("option " + quoted(arg) + " needs a request type");
            case Kind::kVersion:
            // Not reached, as run returns on these kinds before calling apply; they are listed so
            // that the switch names every Kind.
            case Kind::kHelp:
                break;
        }
        return false;
    }

    // The request type and its arguments: everything up to the next option, where "--" lets
    // arguments that begin with a dash through and is itself never collected.
    bool collectRequest() {
        std::vector<std::string> collected;
        bool dashDash = false;
        while (next_ < argc_) {
            // Looks without taking, so that an option which ends the request is still there for
            // run. "-r t a -N" collects t and a, then -N is scanned as usual. In "-r t -- -N" the
            // -N is an argument of the request, and so is everything after it except further "--".
            const char* arg = argv_[next_];
            if (std::strcmp(arg, "--") == 0) {
                dashDash = true;
            } else if (arg[0] == '-' && !dashDash) {
                break;  // the next option; scanning goes on with it
            } else {
                collected.emplace_back(arg);
            }
            ++next_;
        }
        // A type is required, and the range from begin() + 1 below relies on there being at least
        // one element.
        if (collected.empty()) return false;
        options.doDoRequest = true;
        options.requestType = std::move(collected.front());
        // Replaces the arguments of an earlier -r instead of adding to them, so the last request
        // given is the one kept.
        options.requestArgs.assign(std::make_move_iterator(collected.begin() + 1),
                                   std::make_move_iterator(collected.end()));
        return true;
    }

    int argc_;
    char** argv_;
    int next_ = 1;
    const char* portText_ = nullptr;  // the last port value as given
    // Stays false for every row that isKeyRow names, so also for --comment, --fingerprint,
    // --scan-key and --remove-component.
    bool componentAction_ = false;    // an action other than --generate-key was given
};

}  // namespace

ParseOutcome scanArguments(int argc, char** argv) {
    Scanner scanner(argc, argv);
    ParseOutcome outcome = scanner.run();
    // Written on every scan, so a reason left from an earlier one is cleared when this one is not
    // rejected.
    lastRejection = outcome == ParseOutcome::kRejected ? std::move(scanner.problem) : std::string();
    return outcome;
}

bool parseArguments(int argc, char** argv) {
    switch (scanArguments(argc, argv)) {
        case ParseOutcome::kAccepted:
            return true;
        case ParseOutcome::kRejected:
            return false;
        case ParseOutcome::kVersion:
            printVersion();
            break;
        case ParseOutcome::kHelp:
            printUsage();
            break;
    }
    // Reached after version or help has been printed. There is no return after it, so the function
    // relies on doExit not coming back.
    com::zelto::Platform::doExit(0, 0);
}
