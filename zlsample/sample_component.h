// The sample component: answers the management operations with real values of its own process,
// its configured senders, receivers and info, and its logger; and injects the faults it was
// asked to at start, so that management clients' failure paths can be tested.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "component_handler.h"
#include "log_dir.h"
#include "logger.h"
#include "sample_config.h"
#include "zlsample/options.h"

namespace zlsample {

class SampleComponent : public com::zelto::agent::ComponentHandler {
  public:
    // `onShutdown` is called (on a worker thread) once a client asked for the shutdown, after
    // the reason has been logged; it must only arrange for the component to end.
    SampleComponent(const Options& options, SampleConfig config, Logger& logger,
                    const LogDir& logDir, std::function<void(const std::string&)> onShutdown);

    // Text of the "stats" request's extra counters, e.g. the agent's; may be unset.
    void setStatsSource(std::function<std::string()> source);

    com::zelto::agent::AnswerMode beforeOperation(const std::string& op) override;
    bool answersAtOnce(const std::string& op) override;
    // echo and stats: answers made of the arguments and the counters alone.
    bool isReadOnlyRequest(const std::string& type) override;
    bool deepPing() override;
    uint32_t getPID() override;
    double getVMemory() override;
    double getPMemory() override;
    void shutdown(const std::string& reason) override;
    uint64_t getUptime() override;
    std::string getName() override;
    std::string getType() override;
    uint64_t getPhysicalId() override;
    uint64_t getLogicalId() override;
    LogLevel getLogLevel() override;
    void setLogLevel(LogLevel level) override;
    std::string getComponentVersion() override;
    std::string getProductVersion() override;
    std::string getBuildNumber() override;
    std::string getBuildPlatform() override;
    std::string getHostname() override;
    std::string getUsername() override;
    std::string getCurrentDirectory() override;
    std::string doRequest(const std::string& type, const std::vector<std::string>& args,
                          const std::string& body) override;
    com::zelto::agent::InfoEntries getInfo(const std::string& category) override;
    com::zelto::agent::ConnectionList getConnections() override;
    bool disconnectSender(com::zelto::agent::ComponentIDTuple id,
                          const std::string& reason) override;
    bool disconnectReceiver(com::zelto::agent::ComponentIDTuple id,
                            const std::string& reason) override;

  private:
    std::string stats();
    std::string setLogFile(const std::vector<std::string>& args);
    std::string reopenLog();

    Options options_;
    Logger& logger_;
    const LogDir& logDir_;
    std::function<void(const std::string&)> onShutdown_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::atomic<uint64_t> operations_{0};

    std::mutex mutex_;  // guards the members below
    SampleConfig config_;
    uint64_t disconnected_ = 0;
    std::function<std::string()> statsSource_;
};

}  // namespace zlsample
