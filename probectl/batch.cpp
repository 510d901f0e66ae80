/*
 * Turns the parsed command-line options into an ordered list of component calls. plannedCalls
 * reads the global options record and appends to one vector through three small helpers, or by
 * hand where a call carries its own text or level. It must run after the arguments are scanned,
 * and position in the vector is the order of the calls, so moving a line here changes that order.
 */
#include "batch.h"

#include "probectl/options.h"
#include "revocation_lists.h"

using com::zelto::generic_component::GenericComponentCall;
using com::zelto::generic_component::GenericComponentLogLevel;

namespace {

void add(std::vector<GenericComponentCall>& calls, bool asked, GenericComponentCall::Operation op) {
    if (asked) calls.emplace_back(op);
}

// Adds nothing when either half of the id is zero or the reason is null, so "0:5" with reason
// "why" yields no call. The null check also keeps the assignment to call.text below valid.
void addDisconnect(std::vector<GenericComponentCall>& calls, GenericComponentCall::Operation op,
                   const com::zelto::message::ComponentIDTuple& id, const char* reason) {
    if (id.firstId == 0 || id.secondId == 0 || reason == nullptr) return;
    GenericComponentCall call(op);
    call.id = id;
    call.text = reason;
    calls.push_back(call);
}

void addRequest(std::vector<GenericComponentCall>& calls, const std::string& type,
                std::vector<std::string> args) {
    GenericComponentCall call(GenericComponentCall::kDoRequest);
    call.text = type;
    call.args = std::move(args);
    calls.push_back(call);
}

}  // namespace

std::vector<GenericComponentCall> plannedCalls() {
    using C = GenericComponentCall;
    const OptionRecord& o = options;
    std::vector<C> calls;
    // Either option leads to a single ping, and setting both does not add a second.
    add(calls, o.doDeepPing || o.pingWhileUp, C::kDeepPing);
    if (o.doSetLogLevel) {
        C call(C::kSetLogLevel);
        call.level = static_cast<GenericComponentLogLevel>(o.logLevel);
        calls.push_back(call);
    }
    add(calls, o.doGetName, C::kGetName);
    add(calls, o.doGetType, C::kGetType);
    add(calls, o.doGetUptime, C::kGetUptime);
    add(calls, o.doGetVMemory, C::kGetVMemory);
    add(calls, o.doGetPMemory, C::kGetPMemory);
    add(calls, o.doGetPhysicalId, C::kGetPhysicalId);
    add(calls, o.doGetLogicalId, C::kGetLogicalId);
    // Listed after kSetLogLevel, so when both are asked for the set precedes the get.
    add(calls, o.doGetLogLevel, C::kGetLogLevel);
    add(calls, o.doGetComponentVersion, C::kGetComponentVersion);
    add(calls, o.doGetProductVersion, C::kGetProductVersion);
    add(calls, o.doGetBuildNumber, C::kGetBuildNumber);
    add(calls, o.doGetBuildPlatform, C::kGetBuildPlatform);
    add(calls, o.doGetPID, C::kGetPID);
    add(calls, o.doGetHostname, C::kGetHostname);
    add(calls, o.doGetUsername, C::kGetUsername);
    add(calls, o.doGetCurrentDirectory, C::kGetCurrentDirectory);
    add(calls, o.doGetPort, C::kGetPort);
    add(calls, o.doGetConnections, C::kGetConnections);
    addDisconnect(calls, C::kDisconnectReceiver, o.disconnectRxId, o.disconnectRxReason);
    addDisconnect(calls, C::kDisconnectSender, o.disconnectSxId, o.disconnectSxReason);
    if (o.doGetInfo) {
        // One call per category in the order stored: "a" and "b" give two kGetInfo calls, and an
        // empty list gives none.
        for (const char* category : o.categories) {
            C call(C::kGetInfo);
            call.text = category;
            calls.push_back(call);
        }
    }
    if (o.doSetLogFile) addRequest(calls, "setLogFile", {o.setLogFile});
    if (o.doReopenLog) addRequest(calls, "reopenLog", {});
    if (o.doSetRevocationList) {
        // Each list becomes a call of its own, so an empty result adds nothing even though the
        // option is set.
        for (const std::string& list : pushedRevocationLists()) {
            C call(C::kSetRevocationList);
            call.text = list;
            calls.push_back(call);
        }
    }
    add(calls, o.doGetRevocationLists, C::kGetRevocationLists);
    if (o.doDoRequest) addRequest(calls, o.requestType, o.requestArgs);
    if (o.doShutdown) {
        C call(C::kShutdown);
        // A null reason becomes empty text, since a std::string cannot be assigned from a null
        // pointer.
        call.text = o.shutdownReason == nullptr ? "" : o.shutdownReason;
        calls.push_back(call);
    }
    return calls;
}
