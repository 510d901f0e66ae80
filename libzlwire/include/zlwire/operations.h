// The operations of the management protocol: their names on the wire and the JSON form of the
// structured results (connections, info), shared by the client and the component side.
// The arguments and result of every operation are listed in docs/management-protocol.md.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zlwire/codec.h"

namespace com {
namespace zelto {
namespace management {

namespace op {
constexpr char kPing[] = "ping";                                // -> true
constexpr char kDeepPing[] = "deepPing";                        // -> bool
constexpr char kGetPID[] = "getPID";                            // -> number
constexpr char kGetVMemory[] = "getVMemory";                    // -> number (MB)
constexpr char kGetPMemory[] = "getPMemory";                    // -> number (MB)
constexpr char kShutdown[] = "shutdown";                        // {reason} -> null
constexpr char kGetUptime[] = "getUptime";                      // -> decimal text (ms)
constexpr char kGetName[] = "getName";                          // -> text
constexpr char kGetType[] = "getType";                          // -> text
constexpr char kGetPhysicalId[] = "getPhysicalId";              // -> decimal text
constexpr char kGetLogicalId[] = "getLogicalId";                // -> decimal text
constexpr char kGetLogLevel[] = "getLogLevel";                  // -> level name
constexpr char kSetLogLevel[] = "setLogLevel";                  // {level} -> null
constexpr char kGetComponentVersion[] = "getComponentVersion";  // -> text
constexpr char kGetProductVersion[] = "getProductVersion";      // -> text
constexpr char kGetBuildNumber[] = "getBuildNumber";            // -> text
constexpr char kGetBuildPlatform[] = "getBuildPlatform";        // -> text
constexpr char kGetHostname[] = "getHostname";                  // -> text
constexpr char kGetUsername[] = "getUsername";                  // -> text
constexpr char kGetCurrentDirectory[] = "getCurrentDirectory";  // -> text
constexpr char kGetPort[] = "getPort";                          // -> number
constexpr char kDoRequest[] = "doRequest";                      // {requestType, args, body} -> text
constexpr char kGetInfo[] = "getInfo";                          // {category} -> info
constexpr char kGetConnections[] = "getConnections";            // -> connections
constexpr char kDisconnectSender[] = "disconnectSender";      // {firstId, secondId, reason} -> bool
constexpr char kDisconnectReceiver[] = "disconnectReceiver";  // {firstId, secondId, reason} -> bool
// The agent's own, not the component's: the authorities' revocation lists it holds.
constexpr char kGetRevocationLists[] = "getRevocationLists";  // -> {lists}
constexpr char kSetRevocationList[] = "setRevocationList";    // {list} -> summary
}  // namespace op

// Every operation's name, each at its own number (0 to kOperationCount - 1).
constexpr const char* kOperationNames[] = {op::kPing,
                                           op::kDeepPing,
                                           op::kGetPID,
                                           op::kGetVMemory,
                                           op::kGetPMemory,
                                           op::kShutdown,
                                           op::kGetUptime,
                                           op::kGetName,
                                           op::kGetType,
                                           op::kGetPhysicalId,
                                           op::kGetLogicalId,
                                           op::kGetLogLevel,
                                           op::kSetLogLevel,
                                           op::kGetComponentVersion,
                                           op::kGetProductVersion,
                                           op::kGetBuildNumber,
                                           op::kGetBuildPlatform,
                                           op::kGetHostname,
                                           op::kGetUsername,
                                           op::kGetCurrentDirectory,
                                           op::kGetPort,
                                           op::kDoRequest,
                                           op::kGetInfo,
                                           op::kGetConnections,
                                           op::kDisconnectSender,
                                           op::kDisconnectReceiver,
                                           op::kGetRevocationLists,
                                           op::kSetRevocationList};
constexpr int kOperationCount = sizeof kOperationNames / sizeof kOperationNames[0];

// The number of the operation called `name` (its place in kOperationNames), or -1 when no
// operation has that name. A few instructions and one comparison of the name: every request
// is looked up this way, on both sides of the component's handler.
int operationNumber(std::string_view name);

// True for the operations that only read the component's state: every query, the pings, the
// connections and the info. These are what the monitor role may call and what may travel in
// the handshake's first flight, where a replayed message must not change anything. doRequest
// is not among them: whether one of its request types only reads is the component's to say.
// Unknown names are not read-only.
bool isReadOnlyOperation(std::string_view name);

struct ConnectionRecord {
    std::string name;
    std::string fromHost;
    uint16_t fromPort = 0;  // 0: no address to show
    uint64_t firstId = 0;
    uint64_t secondId = 0;
};

struct ReceiverRecord : ConnectionRecord {
    bool slow = false;
    bool disconnectIfSlow = false;
    std::vector<std::string> listeningOn;  // empty: all
};

struct ConnectionsRecord {
    std::vector<ConnectionRecord> senders;
    std::vector<ReceiverRecord> receivers;
};

struct InfoRecord {
    std::string category;
    std::vector<std::pair<std::string, std::string>> tuples;  // key, value in order
};

// The readers of the records refuse a text that holds a NUL (a JSON "\u0000") with this error:
// the client hands their texts out as C strings, which would end at the NUL and hide the rest.
constexpr char kNulInTextError[] = "a text holds a NUL character";

Json connectionsToJson(const ConnectionsRecord& connections);
bool connectionsFromJson(const Json& result, ConnectionsRecord& out, std::string& error);

Json infoToJson(const InfoRecord& info);
bool infoFromJson(const Json& result, InfoRecord& out, std::string& error);

// The arguments of disconnectSender / disconnectReceiver.
Json disconnectArgs(uint64_t firstId, uint64_t secondId, const std::string& reason);
bool parseDisconnectArgs(const Json& args, uint64_t& firstId, uint64_t& secondId,
                         std::string& reason, std::string& error);

// The arguments of doRequest.
Json requestArgs(const std::string& requestType, const std::vector<std::string>& args,
                 const std::string& body);
bool parseRequestArgs(const Json& args, std::string& requestType, std::vector<std::string>& list,
                      std::string& body, std::string& error);

}  // namespace management
}  // namespace zelto
}  // namespace com
