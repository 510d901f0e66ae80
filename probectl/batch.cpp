#include "batch.h"

#include "options.h"

using com::zelto::generic_component::GenericComponentCall;
using com::zelto::generic_component::GenericComponentLogLevel;

namespace {

void add(std::vector<GenericComponentCall>& calls, bool asked, GenericComponentCall::Operation op) {
    if (asked) calls.emplace_back(op);
}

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
    GenericComponentCall call(GenericComponentCall::DO_REQUEST);
    call.text = type;
    call.args = std::move(args);
    calls.push_back(call);
}

}  // namespace

std::vector<GenericComponentCall> plannedCalls() {
    using C = GenericComponentCall;
    const OptionRecord& o = options;
    std::vector<C> calls;
    add(calls, o.doDeepPing || o.pingWhileUp, C::DEEP_PING);
    if (o.doSetLogLevel) {
        C call(C::SET_LOG_LEVEL);
        call.level = static_cast<GenericComponentLogLevel>(o.logLevel);
        calls.push_back(call);
    }
    add(calls, o.doGetName, C::GET_NAME);
    add(calls, o.doGetType, C::GET_TYPE);
    add(calls, o.doGetUptime, C::GET_UPTIME);
    add(calls, o.doGetVMemory, C::GET_VMEMORY);
    add(calls, o.doGetPMemory, C::GET_PMEMORY);
    add(calls, o.doGetPhysicalId, C::GET_PHYSICAL_ID);
    add(calls, o.doGetLogicalId, C::GET_LOGICAL_ID);
    add(calls, o.doGetLogLevel, C::GET_LOG_LEVEL);
    add(calls, o.doGetComponentVersion, C::GET_COMPONENT_VERSION);
    add(calls, o.doGetProductVersion, C::GET_PRODUCT_VERSION);
    add(calls, o.doGetBuildNumber, C::GET_BUILD_NUMBER);
    add(calls, o.doGetBuildPlatform, C::GET_BUILD_PLATFORM);
    add(calls, o.doGetPID, C::GET_PID);
    add(calls, o.doGetHostname, C::GET_HOSTNAME);
    add(calls, o.doGetUsername, C::GET_USERNAME);
    add(calls, o.doGetCurrentDirectory, C::GET_CURRENT_DIRECTORY);
    add(calls, o.doGetPort, C::GET_PORT);
    add(calls, o.doGetConnections, C::GET_CONNECTIONS);
    addDisconnect(calls, C::DISCONNECT_RECEIVER, o.disconnectRxId, o.disconnectRxReason);
    addDisconnect(calls, C::DISCONNECT_SENDER, o.disconnectSxId, o.disconnectSxReason);
    if (o.doGetInfo) {
        for (const char* category : o.categories) {
            C call(C::GET_INFO);
            call.text = category;
            calls.push_back(call);
        }
    }
    if (o.doSetLogFile) addRequest(calls, "setLogFile", {o.setLogFile});
    if (o.doReopenLog) addRequest(calls, "reopenLog", {});
    if (o.doDoRequest) addRequest(calls, o.requestType, o.requestArgs);
    if (o.doShutdown) {
        C call(C::SHUTDOWN);
        call.text = o.shutdownReason == nullptr ? "" : o.shutdownReason;
        calls.push_back(call);
    }
    return calls;
}
