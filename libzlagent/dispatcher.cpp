#include "dispatcher.h"

#include <functional>
#include <stdexcept>
#include <unordered_map>

#include "zlwire/log_level.h"
#include "zlwire/operations.h"

namespace com {
namespace zelto {
namespace agent {

using namespace management;

namespace {

// Thrown for arguments of the wrong shape; becomes "bad arguments for <op>: ...".
struct BadArguments : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string stringArg(const Json& args, const char* field) {
    std::string value;
    if (!readString(args, field, value))
        throw BadArguments(std::string("\"") + field + "\" must be a text");
    return value;
}

struct Context {
    ComponentHandler& handler;
    const Json& args;
    uint16_t port;
};

using Operation = std::function<Json(Context&)>;

Json disconnect(Context& c, bool sender) {
    uint64_t first = 0, second = 0;
    std::string reason, error;
    if (!parseDisconnectArgs(c.args, first, second, reason, error)) throw BadArguments(error);
    ComponentIDTuple id(first, second);
    return sender ? c.handler.disconnectSender(id, reason)
                  : c.handler.disconnectReceiver(id, reason);
}

// Looked up by name on every request: hashed, one comparison where a tree takes several.
const std::unordered_map<std::string, Operation>& operations() {
    static const std::unordered_map<std::string, Operation> kTable = {
        {op::kPing, [](Context&) { return Json(true); }},
        {op::kDeepPing, [](Context& c) { return Json(c.handler.deepPing()); }},
        {op::kGetPID, [](Context& c) { return Json(c.handler.getPID()); }},
        {op::kGetVMemory, [](Context& c) { return Json(c.handler.getVMemory()); }},
        {op::kGetPMemory, [](Context& c) { return Json(c.handler.getPMemory()); }},
        {op::kShutdown,
         [](Context& c) {
             c.handler.shutdown(stringArg(c.args, "reason"));
             return Json(nullptr);
         }},
        {op::kGetUptime, [](Context& c) { return Json(uint64Text(c.handler.getUptime())); }},
        {op::kGetName, [](Context& c) { return Json(c.handler.getName()); }},
        {op::kGetType, [](Context& c) { return Json(c.handler.getType()); }},
        {op::kGetPhysicalId,
         [](Context& c) { return Json(uint64Text(c.handler.getPhysicalId())); }},
        {op::kGetLogicalId, [](Context& c) { return Json(uint64Text(c.handler.getLogicalId())); }},
        {op::kGetLogLevel, [](Context& c) { return Json(logLevelName(c.handler.getLogLevel())); }},
        {op::kSetLogLevel,
         [](Context& c) {
             std::string name = stringArg(c.args, "level");
             LogLevel level = static_cast<LogLevel>(logLevelFromName(name.c_str()));
             if (level == generic_component::LOG_LEVEL_NONE)
                 throw BadArguments("unknown log level \"" + name + "\"");
             c.handler.setLogLevel(level);
             return Json(nullptr);
         }},
        {op::kGetComponentVersion,
         [](Context& c) { return Json(c.handler.getComponentVersion()); }},
        {op::kGetProductVersion, [](Context& c) { return Json(c.handler.getProductVersion()); }},
        {op::kGetBuildNumber, [](Context& c) { return Json(c.handler.getBuildNumber()); }},
        {op::kGetBuildPlatform, [](Context& c) { return Json(c.handler.getBuildPlatform()); }},
        {op::kGetHostname, [](Context& c) { return Json(c.handler.getHostname()); }},
        {op::kGetUsername, [](Context& c) { return Json(c.handler.getUsername()); }},
        {op::kGetCurrentDirectory,
         [](Context& c) { return Json(c.handler.getCurrentDirectory()); }},
        {op::kGetPort, [](Context& c) { return Json(c.port); }},
        {op::kDoRequest,
         [](Context& c) {
             std::string type, body, error;
             std::vector<std::string> list;
             if (!parseRequestArgs(c.args, type, list, body, error)) throw BadArguments(error);
             return Json(c.handler.doRequest(type, list, body));
         }},
        {op::kGetInfo,
         [](Context& c) {
             InfoRecord info;
             info.category = stringArg(c.args, "category");
             info.tuples = c.handler.getInfo(info.category);
             return infoToJson(info);
         }},
        {op::kGetConnections,
         [](Context& c) { return connectionsToJson(c.handler.getConnections()); }},
        {op::kDisconnectSender, [](Context& c) { return disconnect(c, true); }},
        {op::kDisconnectReceiver, [](Context& c) { return disconnect(c, false); }},
    };
    return kTable;
}

}  // namespace

namespace {

// Runs `request`: true with `result` set, or false with the error text for the client.
bool perform(ComponentHandler& handler, const Request& request, uint16_t port, AnswerMode& mode,
             Json& result, std::string& error) {
    mode = AnswerMode::kNormal;
    auto found = operations().find(request.op);
    if (found == operations().end()) {
        error = "unknown operation: " + request.op;
        return false;
    }
    try {
        mode = handler.beforeOperation(request.op);
        Context context{handler, request.args, port};
        result = found->second(context);
        return true;
    } catch (const BadArguments& e) {
        error = "bad arguments for " + request.op + ": " + e.what();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "the component failed to carry out " + request.op;
    }
    return false;
}

}  // namespace

Json runOperation(ComponentHandler& handler, const Request& request, uint16_t port,
                  AnswerMode& mode) {
    Json result;
    std::string error;
    if (!perform(handler, request, port, mode, result, error))
        return makeFailure(request.id, error);
    return makeResult(request.id, std::move(result));
}

AnswerMode answerOperation(ComponentHandler& handler, const Request& request, uint16_t port,
                           std::string& out) {
    AnswerMode mode = AnswerMode::kNormal;
    Json result;
    std::string error;
    if (perform(handler, request, port, mode, result, error)) {
        if (appendResultFrame(out, request.id, result)) return mode;
    } else if (appendFrame(out, makeFailure(request.id, error))) {
        return mode;
    }
    appendFrame(out, makeFailure(request.id, "the answer is larger than a message may be"));
    return mode;
}

}  // namespace agent
}  // namespace zelto
}  // namespace com
