// What probectl requires of the management client library libzlclient: connections to a
// component's management port and the operations on them.
//
// Ownership: every pointer the library hands out (the connection, texts, records, collections)
// stays the library's and remains valid until disconnectFromGenericComponent() on the connection
// that produced it. Callers own only std::string results. Texts are UTF-8 and never null.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "component_id_tuple.h"
#include "component_log_level.h"
#include "zlcommon.h"

namespace com {
namespace zelto {
namespace generic_component {

// How the library reports every failure; what() says what happened in an operator's words.
class GenericComponentManagementException : public EngineException {
  public:
    using EngineException::EngineException;
    explicit GenericComponentManagementException(const std::string& message)
        : EngineException(message.c_str()) {}
};

// A component whose key is not the one the client's known-components file records for it: the
// file lists none for its host and port (and accept-new is off), or another one (a changed key,
// never accepted). The text is the library's own, on several lines for a changed key; of what
// the component sent it holds only its key's fingerprint, so a caller may show it unescaped.
class GenericComponentKeyException : public GenericComponentManagementException {
  public:
    using GenericComponentManagementException::GenericComponentManagementException;
};

// One connection of the component. fromPort is 0 when there is no address to show.
struct GenericComponentConnection {
    const char* name;
    const char* fromHost;
    uint16_t fromPort;
    uint64_t firstId;
    uint64_t secondId;
};

struct GenericComponentSender : GenericComponentConnection {};

struct GenericComponentReceiver : GenericComponentConnection {
    bool slow;
    bool disconnectIfSlow;  // true: disconnected when slow; false: blocks when slow
    // Null-terminated names the receiver listens on; never null; empty means all.
    const char* const* listeningOn;
};

class GenericComponentInfoTuple {
  public:
    virtual const char* getKey() const = 0;
    virtual const char* getValue() const = 0;

  protected:
    ~GenericComponentInfoTuple() = default;
};

// The info of one category: its entries in the component's order.
class GenericComponentInfo {
  public:
    virtual const char* getCategory() const = 0;
    // Null-terminated.
    virtual const GenericComponentInfoTuple* const* getTuples() const = 0;

  protected:
    ~GenericComponentInfo() = default;
};

// What a component says of one authority's revocation list: the list it has just taken
// (setRevocationList) or one it holds. `authority` is the fingerprint "SHA256:..." as the
// component sent it.
struct GenericComponentRevocationSummary {
    const char* authority;
    uint64_t number;
    uint64_t serials;  // how many serials it revokes
    uint64_t keys;     // how many keys it revokes
};

struct GenericComponentRevocationList : GenericComponentRevocationSummary {
    uint64_t issuedAt;  // seconds since 1970-01-01T00:00:00Z
};

// The revocation lists a component holds, in the order of its revocation file.
class GenericComponentRevocationLists {
  public:
    virtual ~GenericComponentRevocationLists();
    virtual int getNumLists() const = 0;
    virtual const GenericComponentRevocationList* getList(int index) const = 0;
};

class GenericComponentConnections {
  public:
    virtual ~GenericComponentConnections();
    virtual int getNumSenders() const = 0;
    virtual const GenericComponentSender* getSender(int index) const = 0;
    virtual int getNumReceivers() const = 0;
    virtual const GenericComponentReceiver* getReceiver(int index) const = 0;
};

// One management connection. Every operation waits for the component's answer at most the
// response time limit (see README) and throws GenericComponentManagementException on failure.
class GenericComponentManagement {
  public:
    // Cheap liveness check: true when the component answers at all.
    virtual bool ping() = 0;
    // Asks the component to check itself; true when it is healthy.
    virtual bool deepPing() = 0;
    virtual uint32_t getPID() = 0;
    virtual double getVMemory() = 0;  // MB
    virtual double getPMemory() = 0;  // MB
    virtual void shutdown(const char* reason) = 0;
    virtual uint64_t getUptime() = 0;  // ms
    virtual const char* getName() = 0;
    virtual const char* getType() = 0;
    virtual uint64_t getPhysicalId() = 0;
    virtual uint64_t getLogicalId() = 0;
    virtual GenericComponentLogLevel getLogLevel() = 0;
    virtual void setLogLevel(GenericComponentLogLevel level) = 0;
    virtual const char* getComponentVersion() = 0;
    virtual const char* getProductVersion() = 0;
    virtual const char* getBuildNumber() = 0;
    virtual const char* getBuildPlatform() = 0;
    virtual std::string getHostname() = 0;
    virtual const char* getUsername() = 0;
    virtual const char* getCurrentDirectory() = 0;
    virtual uint32_t getPort() = 0;
    // A component-specific request: its type, arguments and an optional body; returns the
    // component's response text.
    virtual std::string doRequest(const std::string& type, const std::vector<std::string>& args,
                                  const std::string& body) = 0;
    // The protocol version agreed with the component at the handshake.
    virtual uint32_t getProtocolVersion() = 0;
    // The info of one category ("categories" lists them all). `refresh` asks for current
    // values rather than ones cached on this connection.
    virtual const GenericComponentInfo* getInfo(const char* category, bool refresh) = 0;
    virtual GenericComponentConnections* getConnections() = 0;
    // True when the sender / receiver was found and disconnected.
    virtual bool disconnectSender(message::ComponentIDTuple id, const char* reason) = 0;
    virtual bool disconnectReceiver(message::ComponentIDTuple id, const char* reason) = 0;
    // Hands the component one signed revocation list, `list` being its binary form (as a
    // revocation file holds it); the signature, checked by the component, makes it trusted.
    // Needs the admin role. Returns what the component took; a refused list throws with the
    // component's text ("revocation list refused: ...").
    virtual const GenericComponentRevocationSummary* setRevocationList(const std::string& list) = 0;
    // The revocation lists the component holds; only reads.
    virtual const GenericComponentRevocationLists* getRevocationLists() = 0;

  protected:
    ~GenericComponentManagement() = default;
};

// One operation of a batch announced when connecting (see below), with its arguments.
struct GenericComponentCall {
    enum Operation : int {
        kDeepPing,
        kSetLogLevel,  // level
        kGetName,
        kGetType,
        kGetUptime,
        kGetVMemory,
        kGetPMemory,
        kGetPhysicalId,
        kGetLogicalId,
        kGetLogLevel,
        kGetComponentVersion,
        kGetProductVersion,
        kGetBuildNumber,
        kGetBuildPlatform,
        kGetPID,
        kGetHostname,
        kGetUsername,
        kGetCurrentDirectory,
        kGetPort,
        kGetConnections,
        kDisconnectReceiver,  // id, text: the reason
        kDisconnectSender,    // id, text: the reason
        kGetInfo,             // text: the category
        kDoRequest,           // text: the type; args; body
        kShutdown,            // text: the reason
        kGetRevocationLists,
        kSetRevocationList,  // text: the binary form of one list
    };

    explicit GenericComponentCall(Operation op) : operation(op) {}

    Operation operation;
    GenericComponentLogLevel level = LOG_LEVEL_NONE;
    message::ComponentIDTuple id;
    std::string text;
    std::vector<std::string> args;
    std::string body;
};

// One connection attempt, waiting as long as the connect takes. Null if nothing answers.
GenericComponentManagement* connectToGenericComponent(const char* host, unsigned short port);
// One connection attempt limited to `milliseconds` (0: no limit). Never null: throws
// GenericComponentManagementException when not connected.
GenericComponentManagement* connectToGenericComponentWithTimeout(const char* host,
                                                                 unsigned short port,
                                                                 unsigned milliseconds);
// The same, announcing the operations the caller will perform on the connection, in order.
// They are sent right behind the handshake's last message of the client instead of one round
// trip each (with a key, the leading run of those that only read travel inside the handshake
// message itself and the rest behind the welcome), and the connection's operations called later
// with the same arguments take their answers. Each still reports its own failure when called; a
// failure of the handshake is reported here, with or without a key. A call too large for a message
// is not announced: it fails alone when called. The component carries out every announced
// operation, whether called later or not.
GenericComponentManagement* connectToGenericComponentWithTimeout(
    const char* host, unsigned short port, unsigned milliseconds,
    const std::vector<GenericComponentCall>& calls);
// Bounds everything the library waits for from now on (connection attempts, handshakes and
// operations, on every connection) by one point in time `milliseconds` from now, on top of each
// wait's own limit; 0 lifts the bound. A wait that reaches it, and every operation started
// after it, fails with a GenericComponentManagementException whose text begins "timed out".
// For a caller that must end within a total time.
void setOverallTimeLimit(uint64_t milliseconds);
// Identity keys. With ZL_MANAGEMENT_KEY_FILE naming the client's private key file, every connect
// looks the component's host and port (as the caller gives them) up in the known-components file
// (ZL_KNOWN_COMPONENTS_FILE, by default $HOME/.zelto/known_components; a missing file lists
// nothing) and makes the handshake towards the key recorded there. A component not listed is
// asked for its key without one and refused with a GenericComponentKeyException naming the key's
// fingerprint, unless setAcceptNewComponents(true) was called: then its key is appended to the
// file (created 0644, its folder 0700), a line on standard error says so with the fingerprint,
// and the connection is made with that key. A component offering another key than the one
// recorded is always refused (GenericComponentKeyException). Off by default.
void setAcceptNewComponents(bool accept);

// The known-components file the connects read: ZL_KNOWN_COMPONENTS_FILE, else
// $HOME/.zelto/known_components. Throws GenericComponentManagementException when there is
// neither setting.
std::string knownComponentsFile();

// What a component names as its public key when asked without a key, as ssh-keyscan asks: the
// first contact, to be checked out of band before it is trusted.
struct GenericComponentKeyScan {
    std::string address;             // "host:port" as the known-components file writes it
    std::string fingerprint;         // "SHA256:..."
    std::string knownComponentLine;  // the line to append to that file, LF-terminated
};
// Needs no key of the caller's. Throws GenericComponentManagementException when the component
// cannot be reached, answers without a key of its own, or names none. `milliseconds` 0: no limit
// but the response limit.
GenericComponentKeyScan scanComponentKey(const char* host, unsigned short port,
                                         unsigned milliseconds);

// Closes the connection and frees it with everything it handed out.
void disconnectFromGenericComponent(GenericComponentManagement* connection);

// Level name (any case) to level; 0 for an unknown name.
GenericComponentLogLevel stringToLogLevel(const char* name);
// Level to its upper-case name; "UNKNOWN" for a value that is no level.
const char* logLevelToString(GenericComponentLogLevel level);

}  // namespace generic_component
}  // namespace zelto
}  // namespace com
