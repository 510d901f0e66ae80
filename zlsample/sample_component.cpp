/*
 * Answers the management operations of one component from its options, its configuration, its
 * logger and the running process. beforeOperation applies the counting, the delay and the injected
 * faults, so the single operations hold only their real answers. Options stay fixed after
 * construction, while mutex_ guards the connections, info, disconnect count and stats source, and
 * the operation counter is atomic. Failures are reported by throwing std::runtime_error.
 */
#include "sample_component.h"

#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "build_info.h"
#include "process_info.h"
#include "zlwire/log_level.h"
#include "zlwire/operations.h"

namespace zlsample {

using namespace com::zelto::agent;
using namespace com::zelto::generic_component;

namespace {

// Empty means not given, so "--product-version=" also reports the build's value.
std::string orDefault(const std::string& value, const char* fallback) {
    return value.empty() ? fallback : value;
}

std::string idText(const ComponentIDTuple& id) {
    return std::to_string(id.firstId) + ":" + std::to_string(id.secondId);
}

// Removes the entry with `id`; true when there was one.
template <typename Entries>
bool removeById(Entries& entries, const ComponentIDTuple& id, std::string& name) {
    // Both halves of the ID must match, and only the first match is removed. The caller must hold
    // mutex_, since the entries belong to config_.
    auto it = std::find_if(entries.begin(), entries.end(), [&](const ConnectionEntry& e) {
        return e.firstId == id.firstId && e.secondId == id.secondId;
    });
    if (it == entries.end()) return false;
    // Copied before the erase, which destroys the entry; without a match the caller's string stays
    // untouched.
    name = it->name;
    entries.erase(it);
    return true;
}

}  // namespace

// Options are copied and the configuration is moved in, but the logger and the log directory are
// kept by reference and must outlive the component.
SampleComponent::SampleComponent(const Options& options, SampleConfig config, Logger& logger,
                                 const LogDir& logDir,
                                 std::function<void(const std::string&)> onShutdown)
    : options_(options),
      logger_(logger),
      logDir_(logDir),
      onShutdown_(std::move(onShutdown)),
      config_(std::move(config)) {}

// Set after construction because the source may need an object that itself needs the component:
// run builds the agent from the component and only then passes a source that reads the agent. The
// lock keeps the change apart from a stats request on another thread.
void SampleComponent::setStatsSource(std::function<std::string()> source) {
    std::lock_guard<std::mutex> lock(mutex_);
    statsSource_ = std::move(source);
}

// The order decides how faults combine. The operation is counted even if it then fails, the delay
// also holds back injected errors, and --fail wins over --close-mid-answer for the same operation
// because it throws first.
AnswerMode SampleComponent::beforeOperation(const std::string& op) {
    ++operations_;
    // Asking first avoids building the message for each operation when debug logging is off.
    if (logger_.enabled(LOG_LEVEL_DEBUG))
        logger_.log(LOG_LEVEL_DEBUG, "management operation " + op);
    if (options_.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.delayMs));
    auto failure = options_.fail.find(op);
    if (failure != options_.fail.end()) throw std::runtime_error(failure->second);
    return options_.closeMidAnswer.count(op) ? AnswerMode::kCutHalfway : AnswerMode::kNormal;
}

// The plain getters read fixed options, the clock or the log level: nothing that waits, unless
// every answer is delayed on purpose or each operation is logged (a file write).
bool SampleComponent::isReadOnlyRequest(const std::string& type) {
    return type == "echo" || type == "stats";
}

// True only for operations in the fixed set below, and only while beforeOperation has no sleep to
// do and no debug line to write.
bool SampleComponent::answersAtOnce(const std::string& op) {
    namespace wire = com::zelto::management;
    namespace ops = wire::op;
    // Built once, on the first call, and only read afterwards; C++ makes the initialization of a
    // local static safe across threads. Each later call costs a number lookup and a bit test.
    static const std::bitset<wire::kOperationCount> kPlain = [] {
        std::bitset<wire::kOperationCount> plain;
        for (const char* name :
             {ops::kPing, ops::kGetPID, ops::kGetUptime, ops::kGetName, ops::kGetType,
              ops::kGetPhysicalId, ops::kGetLogicalId, ops::kGetLogLevel, ops::kGetComponentVersion,
              ops::kGetProductVersion, ops::kGetBuildNumber, ops::kGetBuildPlatform, ops::kGetPort,
              // One system call each that never waits (gethostname, getcwd), and the memory
              // figures, which the kernel makes up from the process's counters when
              // /proc/self/status is read (no device, no lock an operation holds). The user
              // name stays on a worker, since its lookup may go to a directory service, and so
              // does the deep ping, which is to show that the workers answer.
              ops::kGetHostname, ops::kGetCurrentDirectory, ops::kGetVMemory, ops::kGetPMemory}) {
            // Each name in the list must have an operation number: a negative one would turn into
            // a huge index and make set throw std::out_of_range.
            plain.set(static_cast<std::size_t>(wire::operationNumber(name)));
        }
        return plain;
    }();
    // Tested on every call because setLogLevel can change the level while the component runs.
    if (options_.delayMs != 0 || logger_.level() <= LOG_LEVEL_DEBUG) return false;
    const int number = wire::operationNumber(op);
    // The sign is tested before the cast, or an unknown operation would become a huge index and
    // make test throw.
    return number >= 0 && kPlain.test(static_cast<std::size_t>(number));
}

bool SampleComponent::deepPing() {
    return !options_.deepPingFalse;
}
uint32_t SampleComponent::getPID() {
    return static_cast<uint32_t>(::getpid());
}
double SampleComponent::getVMemory() {
    return readMemoryUse().virtualMb;
}
double SampleComponent::getPMemory() {
    return readMemoryUse().physicalMb;
}

void SampleComponent::shutdown(const std::string& reason) {
    logger_.log(LOG_LEVEL_INFO, "shutdown requested through the management port: " + reason);
    // The callback comes last, so the request is logged before the shutdown begins. In run it
    // stores the reason and raises SIGUSR1, then returns, leaving the main thread to stop the
    // agent.
    onShutdown_(reason);
}

uint64_t SampleComponent::getUptime() {
    // Counts from the construction of the component, not the start of the process. The steady
    // clock keeps the result from jumping when the system time is set.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started_)
                                     .count());
}

std::string SampleComponent::getName() {
    return options_.name;
}
std::string SampleComponent::getType() {
    return options_.type;
}
uint64_t SampleComponent::getPhysicalId() {
    return options_.physicalId;
}
uint64_t SampleComponent::getLogicalId() {
    return options_.logicalId;
}
LogLevel SampleComponent::getLogLevel() {
    return logger_.level();
}

void SampleComponent::setLogLevel(LogLevel level) {
    // The level changes first, so the line that reports it is already logged under the new level.
    logger_.setLevel(level);
    logger_.log(LOG_LEVEL_INFO,
                std::string("log level set to ") + com::zelto::management::logLevelName(level));
}

std::string SampleComponent::getComponentVersion() {
    return orDefault(options_.componentVersion, ZL_VERSION);
}
std::string SampleComponent::getProductVersion() {
    return orDefault(options_.productVersion, ZL_VERSION);
}
std::string SampleComponent::getBuildNumber() {
    return orDefault(options_.buildNumber, ZL_BUILD_ID);
}
std::string SampleComponent::getBuildPlatform() {
    return orDefault(options_.buildPlatform, ZL_BUILD_PLATFORM);
}
std::string SampleComponent::getHostname() {
    return hostName();
}
std::string SampleComponent::getUsername() {
    return userName();
}
std::string SampleComponent::getCurrentDirectory() {
    return currentDirectory();
}

// The third parameter, the body, is not used by any request type. An unknown type throws instead
// of giving an empty answer, which echo without arguments also returns.
std::string SampleComponent::doRequest(const std::string& type,
                                       const std::vector<std::string>& args, const std::string&) {
    if (type == "echo") {
        std::string joined;
        // The blank goes before every argument but the first: "a" and "b" give "a b".
        for (size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
        return joined;
    }
    if (type == "stats") return stats();
    if (type == "setLogFile") return setLogFile(args);
    if (type == "reopenLog") return reopenLog();
    throw std::runtime_error("unknown request type: " + type);
}

std::string SampleComponent::stats() {
    std::ostringstream text;
    // One lock for the whole text keeps the list sizes and the disconnect count consistent with
    // each other. getUptime can be called here because it takes no lock.
    std::lock_guard<std::mutex> lock(mutex_);
    text << "operations=" << operations_.load() << " senders=" << config_.connections.senders.size()
         << " receivers=" << config_.connections.receivers.size()
         << " disconnected=" << disconnected_ << " uptimeMs=" << getUptime();
    // Runs with mutex_ held, so the source must not call a method that takes it, such as
    // getConnections: std::mutex is not recursive.
    if (statsSource_) text << " " << statsSource_();
    return text.str();
}

std::string SampleComponent::setLogFile(const std::vector<std::string>& args) {
    if (args.size() != 1)
        throw std::runtime_error(
            "setLogFile needs exactly one argument: a path in the log directory");
    // Resolved before anything is logged or switched, so an exception here leaves the log as it
    // was.
    std::string relative = logDir_.relative(args[0]);
    std::string path = logDir_.shown(relative);
    // Read before the switch, because the last line names the old file. One line is logged on each
    // side of switchTo, so each file points to the other.
    std::string old = logger_.path();
    logger_.log(LOG_LEVEL_INFO, "log file switching to " + path);
    logger_.switchTo(relative);
    logger_.log(LOG_LEVEL_INFO, "log file switched from " + old);
    return "log file is now " + path;
}

std::string SampleComponent::reopenLog() {
    logger_.reopen();
    logger_.log(LOG_LEVEL_INFO, "log file reopened");
    return "reopened log file " + logger_.path();
}

InfoEntries SampleComponent::getInfo(const std::string& category) {
    std::lock_guard<std::mutex> lock(mutex_);
    // This name is tested first, so a configured category called "categories" would be listed but
    // its entries could not be fetched. A category "disks" with three entries is listed as "disks"
    // and "3".
    if (category == "categories") {
        InfoEntries all;
        for (const auto& c : config_.info)
            all.emplace_back(c.name, std::to_string(c.entries.size()));
        return all;
    }
    for (const auto& c : config_.info)
        if (c.name == category) return c.entries;
    throw std::runtime_error("unknown info category: " + category);
}

ConnectionList SampleComponent::getConnections() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, made before the lock is released, so a later disconnect does not change a
    // list already handed out.
    return config_.connections;
}

bool SampleComponent::disconnectSender(ComponentIDTuple id, const std::string& reason) {
    std::string name;
    {
        // The lock covers only the removal and the count. The name is copied out so that the log
        // line can be written after the release, without holding up other requests. An unknown ID
        // returns false, with nothing counted or logged.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!removeById(config_.connections.senders, id, name)) return false;
        ++disconnected_;
    }
    logger_.log(LOG_LEVEL_INFO, "sender " + name + " (" + idText(id) + ") disconnected: " + reason);
    return true;
}

bool SampleComponent::disconnectReceiver(ComponentIDTuple id, const std::string& reason) {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Searches the receivers alone, so a sender with the same ID is untouched. Both kinds add
        // to the same disconnected_ count.
        if (!removeById(config_.connections.receivers, id, name)) return false;
        ++disconnected_;
    }
    logger_.log(LOG_LEVEL_INFO,
                "receiver " + name + " (" + idText(id) + ") disconnected: " + reason);
    return true;
}

}  // namespace zlsample
