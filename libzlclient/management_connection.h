// One authenticated management connection: every operation is one request and its response,
// waited for at most the response time limit. Owns everything it hands out until it is closed.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "records.h"
#include "transport.h"
#include "zlclient.h"

namespace com {
namespace zelto {
namespace management {

// The response time limit in milliseconds (0: none) from ZL_MANAGEMENT_TIMEOUT, in whole
// seconds, 30 when unset or empty. Throws GenericComponentManagementException for a value that
// is no number of seconds.
int64_t responseLimitFromEnvironment();
// The key from the file named by ZL_MANAGEMENT_KEY_FILE; empty when the variable is unset or
// empty. Throws GenericComponentManagementException when the file cannot be used.
std::string keyFromEnvironment();

class ManagementConnection final : public generic_component::GenericComponentManagement {
  public:
    // Performs the handshake on `channel` within `deadline` (the response limit applies too).
    // `key` empty: no key. Throws GenericComponentManagementException when the component is
    // refused or refuses us.
    ManagementConnection(std::unique_ptr<Channel> channel, std::string key, int64_t responseLimitMs,
                         const Deadline& deadline);
    ~ManagementConnection() = default;

    bool ping() override;
    bool deepPing() override;
    uint32_t getPID() override;
    double getVMemory() override;
    double getPMemory() override;
    void shutdown(const char* reason) override;
    uint64_t getUptime() override;
    const char* getName() override;
    const char* getType() override;
    uint64_t getPhysicalId() override;
    uint64_t getLogicalId() override;
    generic_component::GenericComponentLogLevel getLogLevel() override;
    void setLogLevel(generic_component::GenericComponentLogLevel level) override;
    const char* getComponentVersion() override;
    const char* getProductVersion() override;
    const char* getBuildNumber() override;
    const char* getBuildPlatform() override;
    std::string getHostname() override;
    const char* getUsername() override;
    const char* getCurrentDirectory() override;
    uint32_t getPort() override;
    std::string doRequest(const std::string& type, const std::vector<std::string>& args,
                          const std::string& body) override;
    uint32_t getProtocolVersion() override { return version_; }
    const generic_component::GenericComponentInfo* getInfo(const char* category,
                                                           bool refresh) override;
    generic_component::GenericComponentConnections* getConnections() override;
    bool disconnectSender(message::ComponentIDTuple id, const char* reason) override;
    bool disconnectReceiver(message::ComponentIDTuple id, const char* reason) override;

  private:
    // The arguments of an operation that takes none: one shared empty object rather than one
    // allocated per request.
    static const Json& noArgs();
    void handshake(const Deadline& deadline);
    std::string timeoutText() const;
    // Sends one request and returns its result; throws the component's error text.
    Json call(const char* op, const Json& args = noArgs());
    [[noreturn]] void badResult(const char* op, const std::string& detail) const;
    bool boolResult(const char* op, const Json& args = noArgs());
    std::string textResult(const char* op, const Json& args = noArgs());
    uint64_t uint64Result(const char* op);
    uint32_t uint32Result(const char* op);
    double numberResult(const char* op);
    // A text result kept until the connection closes.
    const char* keep(const char* op, std::string text);

    std::unique_ptr<Channel> channel_;
    std::string key_;
    int64_t responseLimitMs_;
    std::string timeout_;  // timeoutText(), made once: every request needs it
    std::string request_;  // the frame of the request under way, its buffer reused
    uint32_t version_ = 0;
    uint32_t nextId_ = 1;

    std::deque<std::string> texts_;
    std::map<std::string, const std::string*> lastText_;  // per operation: repeats share storage
    std::vector<std::unique_ptr<ConnectionsView>> connections_;
    std::vector<std::unique_ptr<InfoView>> infos_;
    std::map<std::string, const InfoView*> infoByCategory_;
};

}  // namespace management
}  // namespace zelto
}  // namespace com
