/*
 * Turns the command line into an Options value. One pass over the arguments splits off an inline
 * value, matches the option name and stores the result in its field. Numbers go through
 * unsignedValue, and other values are stored as text or checked in their own branch. The first bad
 * argument ends the parse with std::invalid_argument, whose message zl_main prints before it
 * returns 2. Each option is judged alone, without regard to the others.
 */
#include "zlsample/options.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "zlwire/log_level.h"

namespace zlsample {

using namespace com::zelto::generic_component;

// The defaults named here are repeated by hand from the member initializers of Options and from
// kDefaultPort, so a changed default has to be changed in both places.
const char* const kUsage =
    "Usage: zlsample [options]\n"
    "A sample component that serves the management port.\n"
    "\n"
    "  --port N                 management port (default 15903)\n"
    "  --address A              address to listen on (default 127.0.0.1); an address other\n"
    "                           than loopback requires --key-file and --clients-file\n"
    "  --name TEXT              component name (default zlsample)\n"
    "  --type TEXT              component type (default sample)\n"
    "  --physical-id N          physical ID (default 0)\n"
    "  --logical-id N           logical ID (default 0)\n"
    "  --component-version T    component version (default: the build's)\n"
    "  --product-version T      product version (default: the build's)\n"
    "  --build-number T         build number (default: the build's)\n"
    "  --build-platform T       build platform (default: the build's)\n"
    "  --config FILE.json       senders, receivers and info categories\n"
    "  --log-dir DIR            log directory (default: the current directory); the log\n"
    "                           file can be moved only within it\n"
    "  --log-file NAME          log file in the log directory (default zlsample.log)\n"
    "  --log-level LEVEL        TRACE, DEBUG, INFO, WARN, ERROR, FATAL, CRIT or OFF\n"
    "                           (default INFO)\n"
    "  --key-file FILE          the component's private key (zelto-x25519-private, mode\n"
    "                           0600, made by probectl --generate-key); requires\n"
    "                           --clients-file. Its fingerprint is logged at start\n"
    "  --clients-file FILE      the management clients accepted, one per line:\n"
    "                           ROLE zelto-x25519 KEY NAME, ROLE monitor (queries only) or\n"
    "                           admin; requires --key-file. Read again on SIGHUP\n"
    "                           Lines @cert-authority ROLES zelto-ed25519 KEY NAME trust an\n"
    "                           authority's client certificates for those roles\n"
    "  --certificate-file FILE  the component's own certificate (zelto-x25519-cert, made by\n"
    "                           zlkey --sign-component), shown to clients that trust its\n"
    "                           authority; requires --key-file\n"
    "  --revocation-file FILE   the authorities' revocation lists (made by zlkey --revoke);\n"
    "                           read again on SIGHUP, rewritten by setRevocationList; a\n"
    "                           missing file holds no list yet\n"
    "  --help                   show this text\n"
    "\n"
    "Fault injection, for testing management clients:\n"
    "  --fail OP=TEXT           operation OP (e.g. getName, doRequest) answers error TEXT;\n"
    "                           may be repeated\n"
    "  --deep-ping-false        deepPing answers false\n"
    "  --delay-ms N             delay every answer by N milliseconds\n"
    "  --close-mid-answer OP    close the connection half way through OP's answer\n"
    "\n"
    "Requests (doRequest types): echo ARGS..., stats, setLogFile PATH, reopenLog.\n"
    "SIGTERM and SIGINT end the component cleanly. SIGHUP reads the clients file and the\n"
    "revocation file again: a malformed file keeps the ones in force; clients no longer\n"
    "listed or whose certificate is revoked are disconnected.\n"
    "The audit trail (state-changing operations, refusals, reloads) is logged at every level.\n";

namespace {

// Accepts decimal digits only. The check comes before strtoull because strtoull itself skips
// leading blanks and takes a sign: "-1" would come back as 18446744073709551615 instead of being
// refused.
uint64_t unsignedValue(const std::string& option, const std::string& value, uint64_t max) {
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument(option + " needs a non-negative number, not '" + value + "'");
    // strtoull sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would make a good number look out of range.
    errno = 0;
    unsigned long long n = std::strtoull(value.c_str(), nullptr, 10);
    // Both tests are needed. With max 65535, "65536" converts well and fails on n > max. With the
    // 64-bit maximum as max, "18446744073709551616" comes back clamped to that maximum, so only
    // ERANGE tells it from a valid value.
    if (errno == ERANGE || n > max)
        throw std::invalid_argument(option + " value " + value + " is out of range");
    return n;
}

}  // namespace

// A repeated option overwrites its earlier value, except that --fail and --close-mid-answer
// collect theirs. --help does not end the parse, so a bad argument after it still throws.
Options parseOptions(const std::vector<std::string>& args) {
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string option = args[i];
        std::string value;
        bool inlineValue = false;
        auto eq = option.find('=');
        // Only the first '=' splits, so "--fail=doRequest=a=b" gives the option --fail and the
        // value "doRequest=a=b". "--name=" is an inline value that happens to be empty, which
        // inlineValue keeps apart from a missing one.
        if (option.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = option.substr(eq + 1);
            option = option.substr(0, eq);
            inlineValue = true;
        }
        // Call this once per option at most: without an inline value it advances i, so a second
        // call would swallow another argument. The next argument is taken whatever it looks like,
        // so "--name --port" sets the name to "--port".
        auto takeValue = [&]() -> std::string {
            if (inlineValue) return value;
            if (i + 1 >= args.size()) throw std::invalid_argument(option + " needs a value");
            return args[++i];
        };
        // Without this check "--deep-ping-false=no" would switch the fault on, since the value
        // would be dropped unseen.
        auto noValue = [&]() {
            if (inlineValue) throw std::invalid_argument(option + " takes no value");
        };

        if (option == "--help" || option == "-h") {
            noValue();
            o.help = true;
        } else if (option == "--port") {
            // The limit of 65535 makes the cast to uint16_t below lossless. Zero passes
            // unsignedValue and is refused separately.
            uint64_t port = unsignedValue(option, takeValue(), 65535);
            if (port == 0) throw std::invalid_argument("--port must be between 1 and 65535");
            o.port = static_cast<uint16_t>(port);
        } else if (option == "--address") {
            o.address = takeValue();
        } else if (option == "--name") {
            o.name = takeValue();
        } else if (option == "--type") {
            o.type = takeValue();
        } else if (option == "--physical-id") {
            // The whole 64-bit range is allowed, so overflow is the only way for a string of
            // digits to fail.
            o.physicalId = unsignedValue(option, takeValue(), std::numeric_limits<uint64_t>::max());
        } else if (option == "--logical-id") {
            o.logicalId = unsignedValue(option, takeValue(), std::numeric_limits<uint64_t>::max());
        } else if (option == "--component-version") {
            o.componentVersion = takeValue();
        } else if (option == "--product-version") {
            o.productVersion = takeValue();
        } else if (option == "--build-number") {
            o.buildNumber = takeValue();
        } else if (option == "--build-platform") {
            o.buildPlatform = takeValue();
        } else if (option == "--config") {
            o.configFile = takeValue();
        } else if (option == "--log-dir") {
            o.logDir = takeValue();
        } else if (option == "--log-file") {
            o.logFile = takeValue();
        } else if (option == "--log-level") {
            std::string level = takeValue();
            // LOG_LEVEL_NONE stands for a name that is not known, so it cannot be chosen as a
            // level here.
            o.logLevel = static_cast<GenericComponentLogLevel>(
                com::zelto::management::logLevelFromName(level.c_str()));
            if (o.logLevel == LOG_LEVEL_NONE)
                throw std::invalid_argument("--log-level: unknown level '" + level + "'");
        } else if (option == "--key-file") {
            o.keyFile = takeValue();
        } else if (option == "--clients-file") {
            o.clientsFile = takeValue();
        } else if (option == "--certificate-file") {
            o.certificateFile = takeValue();
        } else if (option == "--revocation-file") {
            o.revocationFile = takeValue();
        } else if (option == "--fail") {
            std::string failure = takeValue();
            // The first '=' ends the operation name, and later ones belong to the error text:
            // "doRequest=a=b" makes doRequest fail with "a=b". An empty name is refused, while an
            // empty text, as in "getName=", is accepted. The name is not compared with the known
            // operations.
            auto sep = failure.find('=');
            if (sep == std::string::npos || sep == 0)
                throw std::invalid_argument("--fail needs OP=TEXT, not '" + failure + "'");
            // Assignment through the map means that a second --fail for the same operation
            // replaces the first text.
            o.fail[failure.substr(0, sep)] = failure.substr(sep + 1);
        } else if (option == "--deep-ping-false") {
            noValue();
            o.deepPingFalse = true;
        } else if (option == "--delay-ms") {
            // The limit is 3600000 ms, one hour, which fits uint32_t, so the cast loses nothing.
            o.delayMs = static_cast<uint32_t>(unsignedValue(option, takeValue(), 3600 * 1000));
        } else if (option == "--close-mid-answer") {
            o.closeMidAnswer.insert(takeValue());
        } else {
            // Quotes args[i] rather than option, which has lost its inline part by now:
            // "--key=abc" is reported whole. No value has been taken on this path, so i still
            // points at the offending argument.
            throw std::invalid_argument("unknown option '" + args[i] + "'");
        }
    }
    return o;
}

}  // namespace zlsample
