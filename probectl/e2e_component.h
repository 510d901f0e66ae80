// probectl and the sample component as processes on loopback, for the end-to-end tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace probectl_test {

// Generous: under qemu-arm every process starts slowly.
constexpr int kWaitMs = 30000;

inline std::string probectlPath() {
    return zltest::programPath("probectl/probectl");
}

inline zltest::RunOptions env(std::vector<std::string> extra = {}) {
    zltest::RunOptions o;
    o.setEnv = {"LC_ALL=C"};
    o.setEnv.insert(o.setEnv.end(), extra.begin(), extra.end());
    o.timeoutMs = kWaitMs;
    return o;
}

inline zltest::Result probectl(const std::vector<std::string>& args,
                               const zltest::RunOptions& options = env()) {
    return zltest::run(probectlPath(), args, options);
}

inline const char kConfig[] = R"({
  "senders": [{"name": "feed", "fromHost": "10.0.0.1", "fromPort": 4000,
               "firstId": 1, "secondId": 2}],
  "receivers": [{"name": "sink", "fromHost": "", "fromPort": 0, "firstId": 3, "secondId": 4,
                 "slow": false, "disconnectIfSlow": true, "listeningOn": ["a", "b"]}],
  "info": {"limits": {"max": "10"}, "net": {"port": "15903", "mode": "fast"}}
})";

// The sample component on a free loopback port, its log and config in a scratch directory.
class Component {
  public:
    explicit Component(std::vector<std::string> extra = {}, int port = zltest::freePort())
        : port_(port) {
        zltest::writeFile(dir_.file("config.json"), kConfig);
        std::vector<std::string> args = {"--port",        std::to_string(port_),
                                         "--log-dir",     dir_.path(),
                                         "--config",      dir_.file("config.json"),
                                         "--physical-id", "7",
                                         "--logical-id",  "9"};
        args.insert(args.end(), extra.begin(), extra.end());
        zltest::RunOptions o = env();
        o.workDir = dir_.path();
        process_ =
            std::make_unique<zltest::Process>(zltest::programPath("zlsample/zlsample"), args, o);
    }
    bool ready() { return zltest::waitForPort(port_, kWaitMs); }
    int port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }
    zltest::Process& process() { return *process_; }
    const zltest::TempDir& dir() const { return dir_; }

  private:
    zltest::TempDir dir_;
    int port_;
    std::unique_ptr<zltest::Process> process_;
};

}  // namespace probectl_test
