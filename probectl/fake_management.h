// An in-process stand-in for a component's management connection: answers from fields, records
// the order of the calls, and throws on request.
#pragma once

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "zlclient.h"

namespace probectl_test {

namespace gc = com::zelto::generic_component;

// What an operation throws instead of answering.
struct Failure {
    // The kind picks the exception type throwIfAsked raises: a management exception, an engine
    // exception or a plain std::runtime_error, so a test can reach each catch path of its caller.
    enum Kind { kManagement, kEngine, kOther } kind;
    std::string text;
};

// Owns both strings, so the pointers it hands out hold only while the tuple stays alive and in
// place.
class FakeInfoTuple final : public gc::GenericComponentInfoTuple {
  public:
    FakeInfoTuple(std::string key, std::string value)
        : key_(std::move(key)), value_(std::move(value)) {}
    const char* getKey() const override { return key_.c_str(); }
    const char* getValue() const override { return value_.c_str(); }

  private:
    std::string key_, value_;
};

class FakeInfo : public gc::GenericComponentInfo {
  public:
    FakeInfo(std::string category, const std::vector<std::pair<std::string, std::string>>& entries)
        : category_(std::move(category)) {
        // All tuples are stored before the first address is taken: emplace_back may reallocate
        // tuples_, which would leave pointers collected earlier dangling.
        for (const auto& e : entries) tuples_.emplace_back(e.first, e.second);
        for (auto& t : tuples_) pointers_.push_back(&t);
        // The null entry ends the array, as getTuples gives no count. Without entries the array is
        // just this null.
        pointers_.push_back(nullptr);
    }
    // A copied pointers_ would still point into the source's tuples_. Declaring this also
    // suppresses the implicit move constructor, so tests hold the object in place and pass its
    // address.
    FakeInfo(const FakeInfo&) = delete;
    const char* getCategory() const override { return category_.c_str(); }
    const gc::GenericComponentInfoTuple* const* getTuples() const override {
        return pointers_.data();
    }

  private:
    std::string category_;
    std::vector<FakeInfoTuple> tuples_;
    std::vector<const gc::GenericComponentInfoTuple*> pointers_;
};

class FakeConnections : public gc::GenericComponentConnections {
  public:
    int getNumSenders() const override { return static_cast<int>(senders.size()); }
    // at() turns a bad index into std::out_of_range; a negative one converts to a huge unsigned
    // value and fails the same way. The pointer holds until the vector is changed.
    const gc::GenericComponentSender* getSender(int i) const override { return &senders.at(i); }
    int getNumReceivers() const override { return static_cast<int>(receivers.size()); }
    const gc::GenericComponentReceiver* getReceiver(int i) const override {
        return &receivers.at(i);
    }
    std::vector<gc::GenericComponentSender> senders;
    std::vector<gc::GenericComponentReceiver> receivers;
};

class FakeRevocationLists : public gc::GenericComponentRevocationLists {
  public:
    int getNumLists() const override { return static_cast<int>(lists.size()); }
    const gc::GenericComponentRevocationList* getList(int i) const override {
        return &lists.at(static_cast<std::size_t>(i));
    }
    std::vector<gc::GenericComponentRevocationList> lists;
};

// Each operation goes through enter(), which records the call and then throws if a failure is set
// for it; only then is the answer read from its field. Returned pointers refer to members, so they
// last no longer than this object or the next change of that field.
class FakeManagement final : public gc::GenericComponentManagement {
  public:
    // Answers.
    bool deepPingResult = true;
    uint32_t pid = 4242;
    double vmemory = 512.25;
    // Default stream formatting, with six significant digits, would show this as 1.23457e+06.
    double pmemory = 1234567.8;
    uint64_t uptime = 98765;
    std::string name = "alpha";
    std::string type = "sample";
    uint64_t physicalId = 11;
    // The largest uint64_t; passed through a signed 64-bit integer it would come out as -1.
    uint64_t logicalId = 18446744073709551615ull;
    gc::GenericComponentLogLevel logLevel = gc::LOG_LEVEL_WARN;
    std::string componentVersion = "2.1", productVersion = "7.0", buildNumber = "b99",
                buildPlatform = "linux-armhf", hostname = "node1", username = "zl",
                directory = "/srv/zl";
    uint32_t port = 15903;
    std::string response = "ok";
    bool disconnectResult = true;
    FakeConnections connections;
    // Not owned: the test keeps each FakeInfo alive while it is registered here.
    std::map<std::string, FakeInfo*> infos;
    // What setRevocationList answers: the next one for each call (counted by pushedLists), the
    // last one again after that.
    std::vector<gc::GenericComponentRevocationSummary> taken = {{"SHA256:taken", 7, 3, 1}};
    // Independent of pushedLists: setRevocationList does not change it, so a test fills in what
    // getRevocationLists is to report.
    FakeRevocationLists heldLists;
    // The binary of every list handed over, in order.
    std::vector<std::string> pushedLists;
    // setRevocationList: "setRevocationList:N" (N counted from 1) fails only the Nth call.

    // Operation name (for getInfo also "getInfo:CATEGORY") -> what it throws.
    std::map<std::string, Failure> failures;
    // Every call, in order, with its arguments where they matter.
    std::vector<std::string> calls;

    // The comma operator runs enter() first, so a requested failure leaves before any value is
    // returned.
    bool ping() override { return enter("ping"), true; }
    bool deepPing() override { return enter("deepPing"), deepPingResult; }
    uint32_t getPID() override { return enter("getPID"), pid; }
    double getVMemory() override { return enter("getVMemory"), vmemory; }
    double getPMemory() override { return enter("getPMemory"), pmemory; }
    void shutdown(const char* reason) override { enter("shutdown", reason); }
    uint64_t getUptime() override { return enter("getUptime"), uptime; }
    const char* getName() override { return enter("getName"), name.c_str(); }
    const char* getType() override { return enter("getType"), type.c_str(); }
    uint64_t getPhysicalId() override { return enter("getPhysicalId"), physicalId; }
    uint64_t getLogicalId() override { return enter("getLogicalId"), logicalId; }
    gc::GenericComponentLogLevel getLogLevel() override { return enter("getLogLevel"), logLevel; }
    void setLogLevel(gc::GenericComponentLogLevel level) override {
        // Recorded as the level's number. The logLevel field stays as it was, so a later
        // getLogLevel still gives the old answer.
        enter("setLogLevel", std::to_string(level));
    }
    const char* getComponentVersion() override {
        return enter("getComponentVersion"), componentVersion.c_str();
    }
    const char* getProductVersion() override {
        return enter("getProductVersion"), productVersion.c_str();
    }
    const char* getBuildNumber() override { return enter("getBuildNumber"), buildNumber.c_str(); }
    const char* getBuildPlatform() override {
        return enter("getBuildPlatform"), buildPlatform.c_str();
    }
    std::string getHostname() override { return enter("getHostname"), hostname; }
    const char* getUsername() override { return enter("getUsername"), username.c_str(); }
    const char* getCurrentDirectory() override {
        return enter("getCurrentDirectory"), directory.c_str();
    }
    uint32_t getPort() override { return enter("getPort"), port; }
    std::string doRequest(const std::string& type, const std::vector<std::string>& args,
                          const std::string& body) override {
        std::string call = type;
        for (const auto& a : args) call += "|" + a;
        // Type "echo" with arguments "a" and "b" and body "x" is recorded as
        // "doRequest(echo|a|b|body=x)". Failures are looked up under "doRequest" alone, whatever
        // the type.
        enter("doRequest", call + "|body=" + body);
        return response;
    }
    uint32_t getProtocolVersion() override { return enter("getProtocolVersion"), 1; }
    const gc::GenericComponentInfo* getInfo(const char* category, bool refresh) override {
        enter("getInfo", std::string(category) + (refresh ? "|refresh" : ""));
        // The general "getInfo" failure was already checked in enter(), so it wins over one for
        // the category. This second check records nothing further.
        throwIfAsked("getInfo:" + std::string(category));
        // A category that was not registered throws std::out_of_range, after the call has been
        // recorded.
        return infos.at(category);
    }
    gc::GenericComponentConnections* getConnections() override {
        return enter("getConnections"), &connections;
    }
    bool disconnectSender(com::zelto::message::ComponentIDTuple id, const char* reason) override {
        // Ids 3 and 4 with reason "slow" give "disconnectSender(3:4|slow)". The reason must not be
        // null, as it is appended as a C string.
        enter("disconnectSender", tupleText(id) + "|" + reason);
        return disconnectResult;
    }
    bool disconnectReceiver(com::zelto::message::ComponentIDTuple id, const char* reason) override {
        enter("disconnectReceiver", tupleText(id) + "|" + reason);
        return disconnectResult;
    }

    const gc::GenericComponentRevocationSummary* setRevocationList(
        const std::string& list) override {
        // Stored before any failure is thrown, so a failed call still counts and uses up its turn
        // in `taken`.
        pushedLists.push_back(list);
        const std::size_t call = pushedLists.size();
        enter("setRevocationList", std::to_string(list.size()) + " bytes");
        throwIfAsked("setRevocationList:" + std::to_string(call));
        // With two entries in `taken`, calls 1, 2 and 3 get indexes 0, 1 and 1. If `taken` is
        // empty, 0 - 1 wraps around and at() throws std::out_of_range.
        return &taken.at(std::min(call, taken.size()) - 1);
    }
    const gc::GenericComponentRevocationLists* getRevocationLists() override {
        return enter("getRevocationLists"), &heldLists;
    }

  private:
    static std::string tupleText(const com::zelto::message::ComponentIDTuple& id) {
        return std::to_string(id.firstId) + ":" + std::to_string(id.secondId);
    }

    void enter(const std::string& op, const std::string& detail = "") {
        // Recording comes before the throw, so `calls` also lists operations that failed. An empty
        // detail leaves out the parentheses: an empty shutdown reason is recorded as plain
        // "shutdown".
        calls.push_back(detail.empty() ? op : op + "(" + detail + ")");
        throwIfAsked(op);
    }

    void throwIfAsked(const std::string& op) {
        // The name must match exactly. The entry is not removed, so the operation keeps failing
        // until the test erases it.
        auto f = failures.find(op);
        if (f == failures.end()) return;
        switch (f->second.kind) {
            case Failure::kManagement:
                throw gc::GenericComponentManagementException(f->second.text.c_str());
            case Failure::kEngine:
                throw com::zelto::EngineException(f->second.text.c_str());
            case Failure::kOther:
                throw std::runtime_error(f->second.text);
        }
    }
};

}  // namespace probectl_test
