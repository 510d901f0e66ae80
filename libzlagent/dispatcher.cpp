#include "dispatcher.h"

#include <array>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "zlwire/log_level.h"
#include "zlwire/operations.h"

namespace com {
namespace zelto {
namespace agent {

using namespace management;

namespace {

constexpr char kAnswerTooLarge[] = "the answer is larger than a message may be";

// Thrown for arguments of the wrong shape; becomes "bad arguments for <op>: ...".
struct BadArguments : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throwing here keeps an operation from reaching the handler with an unread argument. A bad
// "reason" gives the client `bad arguments for <op>: "reason" must be a text`, the prefix being
// added in attempt.
std::string stringArg(const Json& args, const char* field) {
    std::string value;
    if (!readString(args, field, value))
        throw BadArguments(std::string("\"") + field + "\" must be a text");
    return value;
}

// Borrowed for one call: handler and args refer to the caller's objects, so an operation must not
// keep a Context or pass it to another thread.
struct Context {
    ComponentHandler& handler;
    const Json& args;
    uint16_t port;
};

// Every operation runs as `run`. The text queries also have `text`, which gives the same text
// without a JSON value around it: the answer of most requests, written straight into its frame.
struct Operation {
    // Implicit, so that each table entry is a name and a lambda.
    template <typename Run, std::enable_if_t<std::is_invocable_r_v<Json, Run&, Context&>, int> = 0>
    Operation(Run run) : run(std::move(run)) {}
    // Table entries for this constructor start with +, which turns the lambda into a plain
    // function pointer. Without it the entry would need two user-defined conversions in a row,
    // which C++ does not do implicitly. The lambda in run captures the parameter, not the member,
    // so copies of an Operation do not depend on the original.
    Operation(std::string (*text)(ComponentHandler&))
        : run([text](Context& c) { return Json(text(c.handler)); }), text(text) {}

    std::function<Json(Context&)> run;
    // Null for operations that need arguments or answer something other than text; answerOperation
    // chooses its path by this.
    std::string (*text)(ComponentHandler&) = nullptr;
};

// The handler's bool becomes the result itself: an id that is not found is a successful answer of
// false, not an error.
Json disconnect(Context& c, bool sender) {
    uint64_t first = 0, second = 0;
    std::string reason, error;
    if (!parseDisconnectArgs(c.args, first, second, reason, error)) throw BadArguments(error);
    ComponentIDTuple id(first, second);
    return sender ? c.handler.disconnectSender(id, reason)
                  : c.handler.disconnectReceiver(id, reason);
}

// By operation number (operationNumber), so that the lookup of a request costs one comparison of
// its name.
class OperationTable {
  public:
    // A name listed twice keeps its last entry, and a protocol operation left out keeps an empty
    // slot. An unknown name throws when the table is first used, outside attempt, so it reaches
    // the caller rather than the client.
    OperationTable(std::initializer_list<std::pair<const char*, Operation>> entries) {
        for (const auto& entry : entries) {
            const int number = operationNumber(entry.first);
            if (number < 0) throw std::logic_error(std::string("not an operation: ") + entry.first);
            operations_[static_cast<std::size_t>(number)] = entry.second;
        }
    }
    // Null when there is no such operation.
    const Operation* find(const std::string& name) const {
        // A negative number means the protocol has no such name; an empty slot means the table
        // does not serve it. Both count as not found.
        const int number = operationNumber(name);
        if (number < 0 || !operations_[static_cast<std::size_t>(number)]) return nullptr;
        return &*operations_[static_cast<std::size_t>(number)];
    }

  private:
    std::array<std::optional<Operation>, kOperationCount> operations_;
};

const OperationTable& operations() {
    // Built on first use, once even if several threads arrive together. The uint64Text entries
    // answer as text: many JSON readers hold numbers as doubles, exact only up to 2^53, and would
    // read 9007199254740993 as 9007199254740992.
    static const OperationTable kTable = {
        {op::kPing, [](Context&) { return Json(true); }},
        {op::kDeepPing, [](Context& c) { return Json(c.handler.deepPing()); }},
        {op::kGetPID, [](Context& c) { return Json(c.handler.getPID()); }},
        {op::kGetVMemory, [](Context& c) { return Json(c.handler.getVMemory()); }},
        {op::kGetPMemory, [](Context& c) { return Json(c.handler.getPMemory()); }},
        {op::kShutdown,
         [](Context& c) {
             // The answer is made only after this returns, so a handler that ended the process
             // here would leave the client without one.
             c.handler.shutdown(stringArg(c.args, "reason"));
             return Json(nullptr);
         }},
        {op::kGetUptime, +[](ComponentHandler& h) { return uint64Text(h.getUptime()); }},
        {op::kGetName, +[](ComponentHandler& h) { return h.getName(); }},
        {op::kGetType, +[](ComponentHandler& h) { return h.getType(); }},
        {op::kGetPhysicalId, +[](ComponentHandler& h) { return uint64Text(h.getPhysicalId()); }},
        {op::kGetLogicalId, +[](ComponentHandler& h) { return uint64Text(h.getLogicalId()); }},
        {op::kGetLogLevel,
         +[](ComponentHandler& h) { return std::string(logLevelName(h.getLogLevel())); }},
        {op::kSetLogLevel,
         [](Context& c) {
             std::string name = stringArg(c.args, "level");
             // LOG_LEVEL_NONE doubles as the mark of an unknown name, so a client cannot set that
             // level through this operation.
             LogLevel level = static_cast<LogLevel>(logLevelFromName(name.c_str()));
             if (level == generic_component::LOG_LEVEL_NONE)
                 throw BadArguments("unknown log level \"" + name + "\"");
             c.handler.setLogLevel(level);
             return Json(nullptr);
         }},
        {op::kGetComponentVersion, +[](ComponentHandler& h) { return h.getComponentVersion(); }},
        {op::kGetProductVersion, +[](ComponentHandler& h) { return h.getProductVersion(); }},
        {op::kGetBuildNumber, +[](ComponentHandler& h) { return h.getBuildNumber(); }},
        {op::kGetBuildPlatform, +[](ComponentHandler& h) { return h.getBuildPlatform(); }},
        {op::kGetHostname, +[](ComponentHandler& h) { return h.getHostname(); }},
        {op::kGetUsername, +[](ComponentHandler& h) { return h.getUsername(); }},
        {op::kGetCurrentDirectory, +[](ComponentHandler& h) { return h.getCurrentDirectory(); }},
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

// Finds the operation `request` names; null with the client's error text when there is none.
const Operation* find(const Request& request, std::string& error) {
    const Operation* found = operations().find(request.op);
    if (found == nullptr) error = "unknown operation: " + request.op;
    return found;
}

// Carries out `body` for `request` as every operation is carried out: after the handler's
// beforeOperation (which sets `mode`), whatever either throws becoming the client's error text.
// True when it succeeded.
template <typename Body>
bool attempt(ComponentHandler& handler, const Request& request, AnswerMode& mode,
             std::string& error, Body body) {
    try {
        mode = handler.beforeOperation(request.op);
        body();
        return true;
    } catch (const BadArguments& e) {
        error = "bad arguments for " + request.op + ": " + e.what();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error.clear();  // no text of its own: the one below
    }
    // An empty text would tell the client nothing, and the audit trail would take it for
    // success.
    if (error.empty()) error = "the component failed to carry out " + request.op;
    return false;
}

}  // namespace

Json runOperation(ComponentHandler& handler, const Request& request, uint16_t port,
                  AnswerMode& mode) {
    // Set first because an unknown operation returns without beforeOperation ever choosing a mode.
    mode = AnswerMode::kNormal;
    Json result;
    std::string error;
    const Operation* operation = find(request, error);
    if (operation == nullptr || !attempt(handler, request, mode, error, [&] {
            Context context{handler, request.args, port};
            result = operation->run(context);
        })) {
        return makeFailure(request.id, error);
    }
    return makeResult(request.id, std::move(result));
}

AnswerMode answerOperation(ComponentHandler& handler, const Request& request, uint16_t port,
                           std::string& out, std::string* failure) {
    AnswerMode mode = AnswerMode::kNormal;
    std::string error;
    const Operation* operation = find(request, error);
    bool done = false;     // carried out
    bool written = false;  // and its answer fits a message
    if (operation != nullptr && operation->text != nullptr) {
        std::string text;
        done = attempt(handler, request, mode, error, [&] { text = operation->text(handler); });
        written = done && appendTextResultFrame(out, request.id, text);
    } else if (operation != nullptr) {
        Json result;
        done = attempt(handler, request, mode, error, [&] {
            Context context{handler, request.args, port};
            result = operation->run(context);
        });
        written = done && appendResultFrame(out, request.id, result);
    }
    if (done) {
        if (!written) {
            appendFrame(out, makeFailure(request.id, kAnswerTooLarge));
            error = kAnswerTooLarge;
        }
    } else if (!appendFrame(out, makeFailure(request.id, error))) {
        appendFrame(out, makeFailure(request.id, kAnswerTooLarge));
        error = kAnswerTooLarge;
    }
    if (failure != nullptr) *failure = done && written ? std::string() : error;
    return mode;
}

}  // namespace agent
}  // namespace zelto
}  // namespace com
