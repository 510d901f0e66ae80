// What a component implements so that the agent can answer management operations for it.
//
// Every operation runs on one of the agent's worker threads (or on its I/O thread, for those that
// answersAtOnce names), possibly on several at once for different clients: implementations guard
// their own state. An operation fails by throwing; the exception's what() travels to the client
// as the error text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "component_id_tuple.h"
#include "component_log_level.h"
#include "zlwire/operations.h"

namespace com {
namespace zelto {
namespace agent {

using LogLevel = generic_component::GenericComponentLogLevel;
using ComponentIDTuple = message::ComponentIDTuple;

// The records of getConnections and getInfo, as the protocol carries them.
using ConnectionEntry = management::ConnectionRecord;
using ReceiverEntry = management::ReceiverRecord;
using ConnectionList = management::ConnectionsRecord;
// The entries of one info category, key and value, in the component's order.
using InfoEntries = std::vector<std::pair<std::string, std::string>>;

// How the agent delivers an answer. kCutHalfway exists for testing clients: the agent sends
// half of the answer's frame and closes the connection.
enum class AnswerMode { kNormal, kCutHalfway };

class ComponentHandler {
  public:
    virtual ~ComponentHandler() = default;

    // Runs before every operation, `op` being its protocol name ("getName", ...). Throwing
    // answers the operation with that error instead. The default lets everything through.
    virtual AnswerMode beforeOperation(const std::string& op);

    // True when `op` (beforeOperation included) finishes at once and never waits: no sleeping,
    // no file or network I/O, no lock that a slow operation may hold. The agent then runs it on
    // its I/O thread and answers straight away, which spares the handoff to a worker and back
    // (the larger part of a round trip on a held connection). It may still run there while
    // other operations run on workers. Anything that may wait must answer false, or it delays
    // every other client. Must not throw. The default answers false for everything.
    virtual bool answersAtOnce(const std::string& op);

    // True when a doRequest of `type` only reads the component's state and changes nothing,
    // however often it runs. Such requests are what a client of the monitor role may send, and
    // what may travel in the handshake's first flight, which a recording can replay: answer
    // true only where running it twice, by someone replaying a client's handshake, does no
    // harm. Called on the agent's I/O thread for every doRequest: answer at once, never throw.
    // The default answers false for every type.
    virtual bool isReadOnlyRequest(const std::string& type);

    virtual bool deepPing() = 0;
    virtual uint32_t getPID() = 0;
    virtual double getVMemory() = 0;  // MB
    virtual double getPMemory() = 0;  // MB
    // Called with the client's reason. The agent sends the answer before it stops, so the
    // implementation only arranges for the component to end (and must not stop the agent
    // from this thread).
    virtual void shutdown(const std::string& reason) = 0;
    virtual uint64_t getUptime() = 0;  // ms
    virtual std::string getName() = 0;
    virtual std::string getType() = 0;
    virtual uint64_t getPhysicalId() = 0;
    virtual uint64_t getLogicalId() = 0;
    virtual LogLevel getLogLevel() = 0;
    virtual void setLogLevel(LogLevel level) = 0;
    virtual std::string getComponentVersion() = 0;
    virtual std::string getProductVersion() = 0;
    virtual std::string getBuildNumber() = 0;
    virtual std::string getBuildPlatform() = 0;
    virtual std::string getHostname() = 0;
    virtual std::string getUsername() = 0;
    virtual std::string getCurrentDirectory() = 0;
    virtual std::string doRequest(const std::string& type, const std::vector<std::string>& args,
                                  const std::string& body) = 0;
    // Throws for an unknown category.
    virtual InfoEntries getInfo(const std::string& category) = 0;
    virtual ConnectionList getConnections() = 0;
    // True when found and disconnected.
    virtual bool disconnectSender(ComponentIDTuple id, const std::string& reason) = 0;
    virtual bool disconnectReceiver(ComponentIDTuple id, const std::string& reason) = 0;
};

}  // namespace agent
}  // namespace zelto
}  // namespace com
