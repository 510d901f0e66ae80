// probectl and the sample component as processes on loopback, for the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "zlidentity/identity.h"
#include "zlidentity/identity_file.h"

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
    // `componentEnv`: entries added to its environment (a wall clock moved, say).
    explicit Component(std::vector<std::string> extra = {}, int port = zltest::freePort(),
                       std::vector<std::string> componentEnv = {})
        : port_(port) {
        zltest::writeFile(dir_.file("config.json"), kConfig);
        std::vector<std::string> args = {"--port",        std::to_string(port_),
                                         "--log-dir",     dir_.path(),
                                         "--config",      dir_.file("config.json"),
                                         "--physical-id", "7",
                                         "--logical-id",  "9"};
        args.insert(args.end(), extra.begin(), extra.end());
        zltest::RunOptions o = env(std::move(componentEnv));
        o.workDir = dir_.path();
        process_ =
            std::make_unique<zltest::Process>(zltest::programPath("zlsample/zlsample"), args, o);
    }
    bool ready() { return zltest::waitForPort(port_, kWaitMs); }
    int port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }
    zltest::Process& process() { return *process_; }
    const zltest::TempDir& dir() const { return dir_; }
    std::string log() const { return zltest::readFile(dir_.file("zlsample.log")); }

  private:
    zltest::TempDir dir_;
    int port_;
    std::unique_ptr<zltest::Process> process_;
};

// The key files of a keyed run: the component's key pair and clients file, and the client's key
// pair and known-components file, all in one scratch directory.
class KeyedSetup {
  public:
    // The client is listed in the component's clients file with `role` ("admin", "monitor"), or
    // not at all when `role` is empty.
    explicit KeyedSetup(const std::string& role = "admin")
        : component_(com::zelto::management::IdentityKeyPair::generate()),
          client_(com::zelto::management::IdentityKeyPair::generate()) {
        namespace management = com::zelto::management;
        management::writeKeyPairFiles(componentKeyFile(), component_, "zlsample under test");
        management::writeKeyPairFiles(clientKeyFile(), client_, "probectl under test");
        const std::string listed =
            role.empty()
                ? ""
                : role + " " + management::formatPublicKey(client_.publicKey, "e2e client");
        zltest::writeFile(dir_.file("clients"), "# the test's clients\n" + listed);
    }

    // The options that give zlsample its key and clients file.
    std::vector<std::string> componentArgs() const {
        return {"--key-file", componentKeyFile(), "--clients-file", dir_.file("clients")};
    }
    // Records the component's key for localhost:`port` in the known-components file.
    void pin(int port) const { pinKey(port, component_.publicKey); }
    void pinKey(int port, const com::zelto::management::IdentityKey& key) const {
        zltest::writeFile(knownFile(), com::zelto::management::knownComponentLine(
                                           "localhost", static_cast<uint16_t>(port), key));
    }
    // The environment of a probectl run with the client's key and known-components file.
    zltest::RunOptions clientEnv(std::vector<std::string> extra = {}) const {
        extra.push_back("ZL_MANAGEMENT_KEY_FILE=" + clientKeyFile());
        extra.push_back("ZL_KNOWN_COMPONENTS_FILE=" + knownFile());
        return env(extra);
    }

    std::string componentKeyFile() const { return dir_.file("component"); }
    std::string clientKeyFile() const { return dir_.file("id_zelto"); }
    std::string knownFile() const { return dir_.file("known_components"); }
    const com::zelto::management::IdentityKeyPair& component() const { return component_; }
    const com::zelto::management::IdentityKeyPair& client() const { return client_; }

  private:
    zltest::TempDir dir_;
    com::zelto::management::IdentityKeyPair component_;
    com::zelto::management::IdentityKeyPair client_;
};

// A keyed sample component and a client it lists with `role`, started by start(); run() runs
// probectl against it.
class KeyedComponent : public testing::Test {
  protected:
    void start(const std::string& role = "admin") {
        keys = std::make_unique<KeyedSetup>(role);
        component = std::make_unique<Component>(keys->componentArgs());
        ASSERT_TRUE(component->ready());
    }
    zltest::Result run(std::vector<std::string> args, const zltest::RunOptions& options) {
        args.insert(args.begin(), {"-p", component->portText()});
        return probectl(args, options);
    }
    std::string at() const { return "localhost:" + component->portText(); }

    std::unique_ptr<KeyedSetup> keys;
    std::unique_ptr<Component> component;
};

}  // namespace probectl_test
