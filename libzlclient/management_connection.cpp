#include "management_connection.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "key_file.h"
#include "zlwire/flat_message.h"
#include "zlwire/messages.h"

namespace com {
namespace zelto {
namespace management {

using generic_component::GenericComponentLogLevel;

namespace {
constexpr int64_t kDefaultResponseLimitMs = 30000;
// A week: a larger limit is no limit in practice, and this keeps the arithmetic in range.
constexpr int64_t kMaxResponseLimitSeconds = 7 * 24 * 3600;

[[noreturn]] void fail(const std::string& text) {
    throw GenericComponentManagementException(text);
}
}  // namespace

int64_t responseLimitFromEnvironment() {
    const char* value = std::getenv("ZL_MANAGEMENT_TIMEOUT");
    if (value == nullptr || *value == '\0') return kDefaultResponseLimitMs;
    uint64_t seconds = 0;
    if (!parseUint64Text(value, seconds) || seconds > uint64_t{kMaxResponseLimitSeconds}) {
        fail(std::string("ZL_MANAGEMENT_TIMEOUT must be a whole number of seconds up to ") +
             std::to_string(kMaxResponseLimitSeconds) + ", not \"" + value + "\"");
    }
    return static_cast<int64_t>(seconds) * 1000;
}

std::string keyFromEnvironment() {
    const char* path = std::getenv("ZL_MANAGEMENT_KEY_FILE");
    if (path == nullptr || *path == '\0') return std::string();
    try {
        return readKeyFile(path);
    } catch (const std::runtime_error& e) {
        fail(std::string("cannot use the management key: ") + e.what());
    }
}

ManagementConnection::ManagementConnection(std::unique_ptr<Channel> channel, std::string key,
                                           int64_t responseLimitMs, const Deadline& deadline)
    : channel_(std::move(channel)),
      key_(std::move(key)),
      responseLimitMs_(responseLimitMs),
      timeout_(timeoutText()) {
    handshake(Deadline::earlier(deadline, Deadline::after(responseLimitMs_)));
}

void ManagementConnection::handshake(const Deadline& deadline) {
    const std::string& endpoint = channel_->endpoint();
    const std::string timeout = "timed out after " + secondsText(deadline.limitMs()) +
                                " waiting for the component at " + endpoint +
                                " to answer the handshake";
    Hello hello;
    for (uint32_t v = kLowestProtocolVersion; v <= kProtocolVersion; ++v) {
        hello.versions.push_back(v);
    }
    try {
        randomBytes(hello.nonce.data(), hello.nonce.size());
    } catch (const std::runtime_error& e) {
        fail(e.what());  // every failure of the library is its own exception type
    }
    std::string frame;
    appendHelloFrame(frame, hello);  // a few hundred bytes: within any limit
    channel_->sendFrame(frame, deadline, timeout);

    const std::string bad = "bad handshake from the component at " + endpoint + ": ";
    std::string error;
    // The usual answer, a welcome, is read straight from its bytes; others in full.
    std::string payload;
    channel_->receivePayload(payload, deadline, timeout);
    Welcome welcome;
    const bool quickWelcome = readFlatWelcome(payload.data(), payload.size(), welcome);
    Json answer;
    if (!quickWelcome) answer = channel_->parse(payload);
    const auto offered = [](uint32_t v) {
        return v >= kLowestProtocolVersion && v <= kProtocolVersion;
    };
    switch (quickWelcome ? MessageType::kWelcome : messageType(answer)) {
        case MessageType::kError: {
            ErrorMessage refusal;
            if (!parseError(answer, refusal, error)) fail(bad + error);
            fail("the component at " + endpoint + " refused the connection: " + refusal.message);
        }
        case MessageType::kWelcome: {
            if (!quickWelcome && !parseWelcome(answer, welcome, error)) fail(bad + error);
            if (!offered(welcome.version)) fail(bad + "it chose a version that was not offered");
            if (welcome.authenticated) fail(bad + "it claims authentication without a challenge");
            if (!key_.empty()) {
                fail("the component at " + endpoint +
                     " does not check the management key; refusing it because "
                     "ZL_MANAGEMENT_KEY_FILE is set");
            }
            version_ = welcome.version;
            return;
        }
        case MessageType::kChallenge:
            break;
        default:
            fail(bad + "expected a welcome, challenge or error message");
    }

    Challenge challenge;
    if (!parseChallenge(answer, challenge, error)) fail(bad + error);
    if (key_.empty()) {
        fail("the component at " + endpoint +
             " requires a management key: set ZL_MANAGEMENT_KEY_FILE to the file holding it");
    }
    if (!offered(challenge.version)) fail(bad + "it chose a version that was not offered");
    if (!constantTimeEqual(challenge.proof, serverProof(key_, hello.nonce, challenge.nonce))) {
        fail("the component at " + endpoint +
             " could not prove it holds the management key (the keys differ, or it is not the "
             "component expected)");
    }
    Auth auth;
    auth.proof = clientProof(key_, challenge.nonce, hello.nonce);
    channel_->send(makeAuth(auth), deadline, timeout);

    answer = channel_->receive(deadline, timeout);
    if (messageType(answer) == MessageType::kError) {
        ErrorMessage refusal;
        if (!parseError(answer, refusal, error)) fail(bad + error);
        fail("the component at " + endpoint + " refused the management key: " + refusal.message);
    }
    if (!parseWelcome(answer, welcome, error)) fail(bad + error);
    if (!welcome.authenticated || welcome.version != challenge.version) {
        fail(bad + "its welcome does not match its challenge");
    }
    version_ = welcome.version;
}

const Json& ManagementConnection::noArgs() {
    static const Json empty = Json::object();
    return empty;
}

std::string ManagementConnection::timeoutText() const {
    return "timed out after " + secondsText(responseLimitMs_) +
           " waiting for the component's answer";
}

Json ManagementConnection::call(const char* op, const Json& args) {
    const uint32_t id = nextId_++;
    const Deadline deadline = Deadline::after(responseLimitMs_);
    // The request's frame is written straight into a buffer kept for the connection: no
    // message tree and, after the first request, no allocation.
    request_.clear();
    if (!appendRequestFrame(request_, id, op, args)) {
        fail("the request is larger than the " + std::to_string(kMaxFrameBytes) +
             "-byte limit of a message");
    }
    channel_->sendFrame(request_, deadline, timeout_);
    std::string payload;
    for (;;) {
        channel_->receivePayload(payload, deadline, timeout_);
        Response response;
        if (!readFlatResponse(payload.data(), payload.size(), response)) {
            Json answer = channel_->parse(payload);
            std::string error;
            if (messageType(answer) == MessageType::kError) {
                ErrorMessage closing;
                if (parseError(answer, closing, error)) {
                    fail("the component closed the connection: " + closing.message);
                }
            }
            if (!parseResponse(std::move(answer), response, error)) {
                fail("bad answer from the component at " + channel_->endpoint() + ": " + error);
            }
        }
        // A late answer to a request that timed out earlier on this connection.
        if (response.id < id) continue;
        if (response.id != id) {
            fail("bad answer from the component at " + channel_->endpoint() +
                 ": it answers a request that was not sent");
        }
        if (!response.ok) fail(response.error);
        return std::move(response.result);
    }
}

void ManagementConnection::badResult(const char* op, const std::string& detail) const {
    fail("bad answer from the component at " + channel_->endpoint() + " to " + op + ": " + detail);
}

bool ManagementConnection::boolResult(const char* op, const Json& args) {
    const Json result = call(op, args);
    if (!result.is_boolean()) badResult(op, "expected true or false");
    return result.get<bool>();
}

std::string ManagementConnection::textResult(const char* op, const Json& args) {
    Json result = call(op, args);
    if (!result.is_string()) badResult(op, "expected a text");
    return std::move(result.get_ref<std::string&>());
}

uint64_t ManagementConnection::uint64Result(const char* op) {
    const Json result = call(op);
    uint64_t value = 0;
    if (!result.is_string() || !parseUint64Text(result.get_ref<const std::string&>(), value)) {
        badResult(op, "expected a decimal number in a text");
    }
    return value;
}

uint32_t ManagementConnection::uint32Result(const char* op) {
    const Json result = call(op);
    uint32_t value = 0;
    if (!uint32Value(result, value)) badResult(op, "expected a whole number");
    return value;
}

double ManagementConnection::numberResult(const char* op) {
    const Json result = call(op);
    if (!result.is_number()) badResult(op, "expected a number");
    return result.get<double>();
}

const char* ManagementConnection::keep(const char* op, std::string text) {
    auto& last = lastText_[op];
    if (last == nullptr || *last != text) {
        texts_.push_back(std::move(text));
        last = &texts_.back();
    }
    return last->c_str();
}

bool ManagementConnection::ping() {
    return boolResult(op::kPing);
}
bool ManagementConnection::deepPing() {
    return boolResult(op::kDeepPing);
}
uint32_t ManagementConnection::getPID() {
    return uint32Result(op::kGetPID);
}
double ManagementConnection::getVMemory() {
    return numberResult(op::kGetVMemory);
}
double ManagementConnection::getPMemory() {
    return numberResult(op::kGetPMemory);
}

void ManagementConnection::shutdown(const char* reason) {
    call(op::kShutdown, Json{{"reason", reason == nullptr ? "" : reason}});
}

uint64_t ManagementConnection::getUptime() {
    return uint64Result(op::kGetUptime);
}
const char* ManagementConnection::getName() {
    return keep(op::kGetName, textResult(op::kGetName));
}
const char* ManagementConnection::getType() {
    return keep(op::kGetType, textResult(op::kGetType));
}
uint64_t ManagementConnection::getPhysicalId() {
    return uint64Result(op::kGetPhysicalId);
}
uint64_t ManagementConnection::getLogicalId() {
    return uint64Result(op::kGetLogicalId);
}

GenericComponentLogLevel ManagementConnection::getLogLevel() {
    const std::string name = textResult(op::kGetLogLevel);
    const GenericComponentLogLevel level = generic_component::stringToLogLevel(name.c_str());
    if (level == generic_component::LOG_LEVEL_NONE) {
        fail("the component at " + channel_->endpoint() + " reports an unknown log level \"" +
             name + "\"");
    }
    return level;
}

void ManagementConnection::setLogLevel(GenericComponentLogLevel level) {
    if (level < generic_component::LOG_LEVEL_TRACE || level > generic_component::LOG_LEVEL_OFF) {
        fail("no such log level: " + std::to_string(static_cast<int>(level)));
    }
    call(op::kSetLogLevel, Json{{"level", generic_component::logLevelToString(level)}});
}

const char* ManagementConnection::getComponentVersion() {
    return keep(op::kGetComponentVersion, textResult(op::kGetComponentVersion));
}
const char* ManagementConnection::getProductVersion() {
    return keep(op::kGetProductVersion, textResult(op::kGetProductVersion));
}
const char* ManagementConnection::getBuildNumber() {
    return keep(op::kGetBuildNumber, textResult(op::kGetBuildNumber));
}
const char* ManagementConnection::getBuildPlatform() {
    return keep(op::kGetBuildPlatform, textResult(op::kGetBuildPlatform));
}
std::string ManagementConnection::getHostname() {
    return textResult(op::kGetHostname);
}
const char* ManagementConnection::getUsername() {
    return keep(op::kGetUsername, textResult(op::kGetUsername));
}
const char* ManagementConnection::getCurrentDirectory() {
    return keep(op::kGetCurrentDirectory, textResult(op::kGetCurrentDirectory));
}
uint32_t ManagementConnection::getPort() {
    return uint32Result(op::kGetPort);
}

std::string ManagementConnection::doRequest(const std::string& type,
                                            const std::vector<std::string>& args,
                                            const std::string& body) {
    return textResult(op::kDoRequest, requestArgs(type, args, body));
}

const generic_component::GenericComponentInfo* ManagementConnection::getInfo(const char* category,
                                                                             bool refresh) {
    const std::string name = category == nullptr ? "" : category;
    if (!refresh) {
        const auto cached = infoByCategory_.find(name);
        if (cached != infoByCategory_.end()) return cached->second;
    }
    const Json result = call(op::kGetInfo, Json{{"category", name}});
    InfoRecord record;
    std::string error;
    if (!infoFromJson(result, record, error)) badResult(op::kGetInfo, error);
    infos_.push_back(std::make_unique<InfoView>(std::move(record)));
    infoByCategory_[name] = infos_.back().get();
    return infos_.back().get();
}

generic_component::GenericComponentConnections* ManagementConnection::getConnections() {
    const Json result = call(op::kGetConnections);
    ConnectionsRecord record;
    std::string error;
    if (!connectionsFromJson(result, record, error)) badResult(op::kGetConnections, error);
    connections_.push_back(std::make_unique<ConnectionsView>(std::move(record)));
    return connections_.back().get();
}

bool ManagementConnection::disconnectSender(message::ComponentIDTuple id, const char* reason) {
    return boolResult(op::kDisconnectSender,
                      disconnectArgs(id.firstId, id.secondId, reason == nullptr ? "" : reason));
}

bool ManagementConnection::disconnectReceiver(message::ComponentIDTuple id, const char* reason) {
    return boolResult(op::kDisconnectReceiver,
                      disconnectArgs(id.firstId, id.secondId, reason == nullptr ? "" : reason));
}

}  // namespace management
}  // namespace zelto
}  // namespace com
