/*
 * Turns each management call into a request on one connection, and its answer into a typed result
 * or an exception. The session keeps the protocol's state and the channel moves bytes; exchange()
 * passes data between them, and handshake() and wait() repeat it until the welcome or the wanted
 * answer is there. Calls named at construction are requested early, and call() later picks up
 * their answers instead of asking again. Waits end at the response limit or the caller's overall
 * limit, whichever is first. Results returned as pointers are kept in members and belong to the
 * connection.
 */
#include "management_connection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <sodium.h>

#include "results.h"
#include "time_limit.h"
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

// Unset or empty gives 30000 ms and "5" gives 5000; "604801", one second over the week, throws.
// "0" gives 0, which Deadline::after() turns into a wait without limit.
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

namespace {

// One shared object, so that calls without arguments build none. It is an empty object, where a
// default Json would be null.
const Json& noArgs() {
    static const Json kEmpty = Json::object();
    return kEmpty;
}

Json levelArgs(GenericComponentLogLevel level) {
    return Json{{"level", generic_component::logLevelToString(level)}};
}

// Needed because a caller can cast any number to the type. It relies on the levels being numbered
// without gaps from TRACE to OFF.
bool validLevel(GenericComponentLogLevel level) {
    return level >= generic_component::LOG_LEVEL_TRACE && level <= generic_component::LOG_LEVEL_OFF;
}

// A null reason travels as an empty text, since no string can be made from a null pointer.
// idArgs() and categoryArgs() do the same.
Json reasonArgs(const char* reason) {
    return Json{{"reason", reason == nullptr ? "" : reason}};
}

Json idArgs(const message::ComponentIDTuple& id, const char* reason) {
    return disconnectArgs(id.firstId, id.secondId, reason == nullptr ? "" : reason);
}

Json categoryArgs(const char* category) {
    return Json{{"category", category == nullptr ? "" : category}};
}

// The list's binary form as standard base64 with padding, as the component takes it.
Json revocationListArgs(const std::string& list) {
    // The length libsodium gives includes the terminator: three bytes need 5, four characters and
    // the zero, and the resize below leaves 4.
    std::string text(sodium_base64_encoded_len(list.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&text[0], text.size(), reinterpret_cast<const unsigned char*>(list.data()),
                      list.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminator
    return Json{{"list", std::move(text)}};
}

// The operations without arguments, by their place in GenericComponentCall.
const char* plainOperation(generic_component::GenericComponentCall::Operation operation) {
    using Call = generic_component::GenericComponentCall;
    // Null for an operation not listed here: announce() then supplies the name itself, or leaves
    // the call out.
    switch (operation) {
        case Call::kDeepPing:
            return op::kDeepPing;
        case Call::kGetName:
            return op::kGetName;
        case Call::kGetType:
            return op::kGetType;
        case Call::kGetUptime:
            return op::kGetUptime;
        case Call::kGetVMemory:
            return op::kGetVMemory;
        case Call::kGetPMemory:
            return op::kGetPMemory;
        case Call::kGetPhysicalId:
            return op::kGetPhysicalId;
        case Call::kGetLogicalId:
            return op::kGetLogicalId;
        case Call::kGetLogLevel:
            return op::kGetLogLevel;
        case Call::kGetComponentVersion:
            return op::kGetComponentVersion;
        case Call::kGetProductVersion:
            return op::kGetProductVersion;
        case Call::kGetBuildNumber:
            return op::kGetBuildNumber;
        case Call::kGetBuildPlatform:
            return op::kGetBuildPlatform;
        case Call::kGetPID:
            return op::kGetPID;
        case Call::kGetHostname:
            return op::kGetHostname;
        case Call::kGetUsername:
            return op::kGetUsername;
        case Call::kGetCurrentDirectory:
            return op::kGetCurrentDirectory;
        case Call::kGetPort:
            return op::kGetPort;
        case Call::kGetConnections:
            return op::kGetConnections;
        case Call::kGetRevocationLists:
            return op::kGetRevocationLists;
        default:
            return nullptr;
    }
}

}  // namespace

// Returns with the handshake complete, or, when it is deferred, with only the hello written. The
// initializer of timeout_ uses channel_ and responseLimitMs_, so the class must declare those two
// before it; the parameter `channel` is already empty by then.
ManagementConnection::ManagementConnection(
    std::unique_ptr<Channel> channel, ClientSession session, int64_t responseLimitMs,
    const Deadline& deadline, const std::vector<generic_component::GenericComponentCall>& calls,
    bool deferWelcome)
    : channel_(std::move(channel)),
      session_(std::move(session)),
      responseLimitMs_(responseLimitMs),
      connectLimitMs_(deadline.limited() ? deadline.limitMs() : 0),
      timeout_("timed out after " + secondsText(responseLimitMs_) +
               " waiting for the component at " + channel_->endpoint() + " to answer") {
    // Queued before any output is taken from the session, so that the requests need no round trip
    // of their own after the handshake.
    for (const auto& c : calls) announce(c);
    const Deadline limit = Deadline::earlier(deadline, Deadline::after(responseLimitMs_));
    if (deferWelcome && calls.empty() && !session_.keyed()) {
        // The hello is handed to the system now, marked to wait for more: the first call's
        // request, when it comes soon, leaves with it in one segment, which the component reads
        // at once as it reads a batch. Otherwise the system sends it on its own within 200 ms,
        // well within the grace a component gives a newcomer before its hello.
        outgoing_.clear();
        session_.takeOutput(outgoing_);
        // A write that fails does not throw here: the session is marked closed, and the first call
        // that needs the welcome meets the fault in handshake().
        if (!channel_->write(outgoing_, limit, handshakeTimeoutText(limit), true)) {
            session_.closed();
        }
        welcomeDeferred_ = true;
        return;
    }
    handshake(limit);
}

// Must build the same name and arguments as the method called later, because call() finds the
// request by comparing both. Any difference would send the request a second time and leave the
// first answer unused.
void ManagementConnection::announce(const generic_component::GenericComponentCall& c) {
    using Call = generic_component::GenericComponentCall;
    const char* name = plainOperation(c.operation);
    Json args = noArgs();
    switch (c.operation) {
        case Call::kSetLogLevel:
            // A level that is no level is refused by setLogLevel without asking the component.
            if (!validLevel(c.level)) return;
            name = op::kSetLogLevel;
            args = levelArgs(c.level);
            break;
        case Call::kDisconnectReceiver:
        case Call::kDisconnectSender:
            name = c.operation == Call::kDisconnectSender ? op::kDisconnectSender
                                                          : op::kDisconnectReceiver;
            args = idArgs(c.id, c.text.c_str());
            break;
        case Call::kGetInfo:
            name = op::kGetInfo;
            args = categoryArgs(c.text.c_str());
            break;
        case Call::kDoRequest:
            name = op::kDoRequest;
            args = requestArgs(c.text, c.args, c.body);
            break;
        case Call::kShutdown:
            name = op::kShutdown;
            args = reasonArgs(c.text.c_str());
            break;
        case Call::kSetRevocationList:
            name = op::kSetRevocationList;
            args = revocationListArgs(c.text);
            break;
        default:
            break;
    }
    // An operation without a name here is simply not announced; its method sends the request when
    // it is called.
    if (name == nullptr) return;
    uint32_t id = 0;
    try {
        id = session_.send(name, args);
    } catch (const GenericComponentManagementException&) {
        // Too large for a message: not announced. The operation makes the same request when it
        // is called and fails alone; the other calls go ahead.
        return;
    }
    // The arguments are moved only after send() has used them. The id is what call() will wait
    // for.
    announced_.push_back(Announced{name, std::move(args), id});
}

// Quotes the full length of the limit, not the time left of it.
std::string ManagementConnection::handshakeTimeoutText(const Deadline& limit) const {
    return "timed out after " + secondsText(limit.limitMs()) + " waiting for the component at " +
           channel_->endpoint() + " to answer the handshake";
}

// Runs until the welcome is in, then sends what is still waiting. Throws through failed() when the
// component refuses or closes, and on a timeout.
void ManagementConnection::handshake(const Deadline& limit) {
    // A wait that the caller's overall limit ends first says so, as the waits for answers do.
    const Deadline overall = overallDeadline();
    // With 2 s left of the overall limit and a handshake limit of 30 s, the wait ends after 2 s
    // and the text names the overall limit.
    const bool overallFirst = overall.before(limit);
    const Deadline& deadline = overallFirst ? overall : limit;
    const std::string timeout = overallFirst ? overallTimeoutText() : handshakeTimeoutText(limit);
    // Until the welcome: a fault after it (an answer to a request not sent, an error frame
    // right behind it, in the same read or not) is the stream's, reported by the calls.
    while (!session_.welcomed()) {
        // Asked before each exchange, since a session that has failed would otherwise wait for a
        // welcome that cannot come. failed() does not return.
        if (session_.failed()) failed();
        exchange(deadline, timeout);
    }
    // Cleared only on success: after a handshake that threw, the next call comes back here instead
    // of waiting for an answer on a connection without a welcome.
    welcomeDeferred_ = false;
    // Output still queued at the welcome leaves now and does not wait for the next call. A failed
    // write only closes the session, and the calls report it.
    if (session_.hasOutput()) {
        outgoing_.clear();
        session_.takeOutput(outgoing_);
        if (!channel_->write(outgoing_, deadline, timeout)) session_.closed();
    }
}

void ManagementConnection::completeHandshake() {
    // The limits of a handshake made at connect, counted from the first call that needs it.
    if (welcomeDeferred_) {
        // Built from lengths, not from the deadline given at connect, which may have passed long
        // ago while the connection stood idle.
        handshake(
            Deadline::earlier(Deadline::after(connectLimitMs_), Deadline::after(responseLimitMs_)));
    }
}

// The version is known only from the welcome, so after a deferred handshake this may wait for the
// component, and throw.
uint32_t ManagementConnection::getProtocolVersion() {
    completeHandshake();
    return session_.version();
}

// One step: writes what the session has queued, then reads once. True only when the bytes read
// were the plain text answer to `textFor`, now in `*text`; that view is good only until buffer_ is
// filled again. In all other cases the session has taken the bytes, and the caller asks it what
// changed.
bool ManagementConnection::exchange(const Deadline& deadline, const std::string& timeoutText,
                                    int firstWaitMs, uint32_t textFor, std::string_view* text) {
    if (session_.hasOutput()) {
        outgoing_.clear();
        session_.takeOutput(outgoing_);
        // A component that closed the connection may have said why before: read on.
        channel_->write(outgoing_, deadline, timeoutText);
    }
    const std::size_t n =
        channel_->read(buffer_.data(), buffer_.size(), deadline, timeoutText, firstWaitMs);
    if (n == 0) {
        // Reading nothing means that the component closed its end. The session decides whether
        // that is a fault, and the loops ask it before the next exchange.
        session_.closed();
    } else if (text == nullptr || !session_.takeTextAnswer(textFor, buffer_.data(), n, *text)) {
        // Bytes that are not just the awaited text go through the session unchanged, so trying the
        // short way first loses nothing.
        session_.feed(buffer_.data(), n);
    } else {
        return true;
    }
    return false;
}

// Turns the session's fault into the exception that suits it, and throws on each path. The order
// matters: an offer to try again is recognised before a changed key, and that before the plain
// failure.
void ManagementConnection::failed() {
    // The one case in which the channel stays open. It moves into the exception for the next
    // attempt, which leaves this object without a channel, so it must not be used any more.
    if (session_.offersAgain() && session_.refusal()->again) {
        // The component waits for the second hello on this connection.
        throw OfferedAgain(session_.failure(), *session_.refusal(), std::move(channel_));
    }
    // A fault of the component's stream ends the connection: nothing more is sent on it.
    channel_->close();
    // The same offer without a channel: the next attempt needs a new connection.
    if (session_.offersAgain())
        throw OfferedAgain(session_.failure(), *session_.refusal(), nullptr);
    // A type of its own, so that callers can tell a changed key from an ordinary failure.
    if (session_.keyChanged()) {
        throw generic_component::GenericComponentKeyException(session_.failure());
    }
    fail(session_.failure());
}

uint32_t ManagementConnection::send(const char* op, const Json& args) {
    return session_.send(op, args);
}

// Passes no place for a text, so the answer ends up in the session, where take() finds it.
Response ManagementConnection::await(uint32_t id) {
    wait(id, nullptr);
    return session_.take(id);
}

// True when the answer was read straight into `*text`, false when it is in the session for take().
// When the handshake or the wait throws, the id is given up first, because no one will come for
// its answer.
bool ManagementConnection::wait(uint32_t id, std::string_view* text) {
    if (welcomeDeferred_) {
        try {
            // The request is queued by now, so it can leave with the hello that was held back for
            // it. The handshake has limits of its own; the response limit below starts after it.
            completeHandshake();
        } catch (const GenericComponentManagementException&) {
            session_.abandon(id);
            throw;
        }
    }
    // Each answer is waited for at most the response limit, and never past the caller's overall
    // time limit (setOverallTimeLimit), whichever comes first.
    const Deadline overall = overallDeadline();
    const Deadline response = Deadline::after(responseLimitMs_);
    const bool overallFirst = overall.before(response);
    const Deadline deadline = overallFirst ? overall : response;
    // The text is built only when it may be needed: the usual wait uses timeout_, made once in the
    // constructor.
    const std::string overallText = overallFirst ? overallTimeoutText() : std::string();
    const std::string& timeout = overallFirst ? overallText : timeout_;
    // An answer that is already in is still handed out after the overall limit has passed; only
    // one that would need waiting for fails.
    if (overall.expired() && !session_.answered(id)) {
        session_.abandon(id);
        fail(overallText);
    }
    // The first wait is the whole response limit, unless the overall limit comes first.
    int firstWaitMs = overallFirst ? Channel::kTimeLeftUnknown : response.pollTimeoutWhole();
    // Answers to other requests may come first. The session keeps them, and the loop goes on until
    // this id has its own.
    while (!session_.answered(id)) {
        if (session_.failed()) failed();
        try {
            if (exchange(deadline, timeout, firstWaitMs, id, text)) return true;
            // Part of the limit is used up after the first read. If an answer under a 30 s limit
            // comes in two pieces 10 s apart, the second wait must not get the full 30 s again, so
            // it is worked out from the deadline.
            firstWaitMs = Channel::kTimeLeftUnknown;
        } catch (const GenericComponentManagementException&) {
            session_.abandon(id);
            throw;
        }
    }
    return false;
}

// Each announced request serves one call. With getPID announced once and called twice, the first
// call takes the early answer and the second asks the component again, so it sees the value of
// that moment.
Response ManagementConnection::call(const char* op, const Json& args) {
    for (auto it = announced_.begin(); it != announced_.end(); ++it) {
        if (std::strcmp(it->op, op) == 0 && it->args == args) {
            const uint32_t id = it->id;
            // Removed before the wait: if that throws, a repeated call sends a new request and
            // does not wait for an id that was given up.
            announced_.erase(it);
            return await(id);
        }
    }
    return await(session_.send(op, args));
}

// Gives the text an address that lasts as long as the connection. A text equal to the last one for
// the same operation returns the same pointer; a changed one is added, and pointers given out
// earlier keep the old text. This depends on texts_ leaving its elements in place as it grows.
const char* ManagementConnection::keep(const char* op, std::string_view text) {
    auto entry = std::find_if(lastText_.begin(), lastText_.end(),
                              [op](const auto& e) { return e.first == op; });
    // The null pointer marks an operation that has no text yet, so the comparison below is not
    // made for it.
    if (entry == lastText_.end()) entry = lastText_.insert(lastText_.end(), {op, nullptr});
    const std::string*& last = entry->second;
    if (last == nullptr || *last != text) {
        texts_.emplace_back(text);
        last = &texts_.back();
    }
    return last->c_str();
}

const char* ManagementConnection::keptText(const char* op) {
    // With announced requests outstanding, this operation may be among them, and only call() looks
    // there.
    if (announced_.empty()) {
        // The usual case: a plain text answered on its own, read straight from the bytes.
        const uint32_t id = session_.send(op, noArgs());
        std::string_view text;
        if (wait(id, &text)) return keep(op, text);
        // The answer did not come as one plain text: it may have arrived in pieces or be an error.
        // The session has it, and cStringResult() checks it like any other.
        Response answer = session_.take(id);
        return keep(op, cStringResult(answer, op, channel_->endpoint()));
    }
    Response answer = call(op, noArgs());
    return keep(op, cStringResult(answer, op, channel_->endpoint()));
}

bool ManagementConnection::ping() {
    // The pattern for the simple calls below: call() sends the request or finds the announced one,
    // and the helper converts the answer, with the operation and endpoint at hand for its error
    // text.
    Response answer = call(op::kPing, noArgs());
    return boolResult(answer, op::kPing, channel_->endpoint());
}
bool ManagementConnection::deepPing() {
    Response answer = call(op::kDeepPing, noArgs());
    return boolResult(answer, op::kDeepPing, channel_->endpoint());
}
uint32_t ManagementConnection::getPID() {
    Response answer = call(op::kGetPID, noArgs());
    return uint32Result(answer, op::kGetPID, channel_->endpoint());
}
double ManagementConnection::getVMemory() {
    Response answer = call(op::kGetVMemory, noArgs());
    return numberResult(answer, op::kGetVMemory, channel_->endpoint());
}
double ManagementConnection::getPMemory() {
    Response answer = call(op::kGetPMemory, noArgs());
    return numberResult(answer, op::kGetPMemory, channel_->endpoint());
}

void ManagementConnection::shutdown(const char* reason) {
    Response answer = call(op::kShutdown, reasonArgs(reason));
    // There is no value to return; the call is made for the error that the answer may carry.
    // setLogLevel() does the same.
    resultOf(answer);
}

uint64_t ManagementConnection::getUptime() {
    Response answer = call(op::kGetUptime, noArgs());
    return uint64Result(answer, op::kGetUptime, channel_->endpoint());
}
const char* ManagementConnection::getName() {
    return keptText(op::kGetName);
}
const char* ManagementConnection::getType() {
    return keptText(op::kGetType);
}
uint64_t ManagementConnection::getPhysicalId() {
    Response answer = call(op::kGetPhysicalId, noArgs());
    return uint64Result(answer, op::kGetPhysicalId, channel_->endpoint());
}
uint64_t ManagementConnection::getLogicalId() {
    Response answer = call(op::kGetLogicalId, noArgs());
    return uint64Result(answer, op::kGetLogicalId, channel_->endpoint());
}

GenericComponentLogLevel ManagementConnection::getLogLevel() {
    Response answer = call(op::kGetLogLevel, noArgs());
    const std::string name = textResult(answer, op::kGetLogLevel, channel_->endpoint());
    const GenericComponentLogLevel level = generic_component::stringToLogLevel(name.c_str());
    // A name this client does not know comes back as LOG_LEVEL_NONE. It is reported with the name
    // as received, so that it cannot pass for a level.
    if (level == generic_component::LOG_LEVEL_NONE) {
        fail("the component at " + channel_->endpoint() + " reports an unknown log level \"" +
             name + "\"");
    }
    return level;
}

void ManagementConnection::setLogLevel(GenericComponentLogLevel level) {
    // The same test as in announce(), which left such a level out, so no request is pending for
    // it.
    if (!validLevel(level)) fail("no such log level: " + std::to_string(static_cast<int>(level)));
    Response answer = call(op::kSetLogLevel, levelArgs(level));
    resultOf(answer);
}

const char* ManagementConnection::getComponentVersion() {
    return keptText(op::kGetComponentVersion);
}
const char* ManagementConnection::getProductVersion() {
    return keptText(op::kGetProductVersion);
}
const char* ManagementConnection::getBuildNumber() {
    return keptText(op::kGetBuildNumber);
}
const char* ManagementConnection::getBuildPlatform() {
    return keptText(op::kGetBuildPlatform);
}
std::string ManagementConnection::getHostname() {
    // Returned by value, so nothing is kept in the connection for it, unlike the texts given out
    // through keptText().
    Response answer = call(op::kGetHostname, noArgs());
    return textResult(answer, op::kGetHostname, channel_->endpoint());
}
const char* ManagementConnection::getUsername() {
    return keptText(op::kGetUsername);
}
const char* ManagementConnection::getCurrentDirectory() {
    return keptText(op::kGetCurrentDirectory);
}
uint32_t ManagementConnection::getPort() {
    Response answer = call(op::kGetPort, noArgs());
    return uint32Result(answer, op::kGetPort, channel_->endpoint());
}

std::string ManagementConnection::doRequest(const std::string& type,
                                            const std::vector<std::string>& args,
                                            const std::string& body) {
    Response answer = call(op::kDoRequest, requestArgs(type, args, body));
    return textResult(answer, op::kDoRequest, channel_->endpoint());
}

// Keeps the last answer for each category; a null category and "" share one entry. With `refresh`
// the component is asked again and the entry points to the new view, while earlier views stay in
// infos_, so pointers the caller already holds remain valid.
const generic_component::GenericComponentInfo* ManagementConnection::getInfo(const char* category,
                                                                             bool refresh) {
    const std::string name = category == nullptr ? "" : category;
    if (!refresh) {
        const auto cached = infoByCategory_.find(name);
        if (cached != infoByCategory_.end()) return cached->second;
    }
    Response answer = call(op::kGetInfo, categoryArgs(category));
    const Json result = resultOf(answer);
    InfoRecord record;
    std::string error;
    // Checked before anything is stored: a malformed answer leaves the cached view as it was.
    if (!infoFromJson(result, record, error)) badResult(op::kGetInfo, channel_->endpoint(), error);
    infos_.push_back(std::make_unique<InfoView>(std::move(record)));
    infoByCategory_[name] = infos_.back().get();
    return infos_.back().get();
}

// Asks anew each time and keeps a separate view for each answer, so a list obtained earlier does
// not change under its reader. The connection owns the result, and the caller must not delete it.
generic_component::GenericComponentConnections* ManagementConnection::getConnections() {
    Response answer = call(op::kGetConnections, noArgs());
    const Json result = resultOf(answer);
    ConnectionsRecord record;
    std::string error;
    if (!connectionsFromJson(result, record, error)) {
        badResult(op::kGetConnections, channel_->endpoint(), error);
    }
    connections_.push_back(std::make_unique<ConnectionsView>(std::move(record)));
    return connections_.back().get();
}

bool ManagementConnection::disconnectSender(message::ComponentIDTuple id, const char* reason) {
    Response answer = call(op::kDisconnectSender, idArgs(id, reason));
    return boolResult(answer, op::kDisconnectSender, channel_->endpoint());
}

bool ManagementConnection::disconnectReceiver(message::ComponentIDTuple id, const char* reason) {
    Response answer = call(op::kDisconnectReceiver, idArgs(id, reason));
    return boolResult(answer, op::kDisconnectReceiver, channel_->endpoint());
}

const generic_component::GenericComponentRevocationSummary* ManagementConnection::setRevocationList(
    const std::string& list) {
    Response answer = call(op::kSetRevocationList, revocationListArgs(list));
    const Json result = resultOf(answer);
    RevocationListRecord record;
    std::string error;
    if (!revocationSummaryFromJson(result, false, record, error)) {
        badResult(op::kSetRevocationList, channel_->endpoint(), error);
    }
    // The record goes to its final place before the summary is filled, because the summary points
    // into its authority text. Pointers taken from `record` before the move could be left
    // dangling. Here too the container must not move its elements when it grows.
    takenLists_.emplace_back(std::move(record),
                             generic_component::GenericComponentRevocationSummary{});
    auto& [kept, summary] = takenLists_.back();
    summary = {kept.authority.c_str(), kept.number, kept.serials, kept.keys};
    return &summary;
}

const generic_component::GenericComponentRevocationLists*
ManagementConnection::getRevocationLists() {
    Response answer = call(op::kGetRevocationLists, noArgs());
    const Json result = resultOf(answer);
    const auto lists = result.find("lists");
    // A missing "lists" is an error, but an empty array is a valid answer and gives a view without
    // lists.
    if (lists == result.end() || !lists->is_array()) {
        badResult(op::kGetRevocationLists, channel_->endpoint(), "\"lists\" is not an array");
    }
    std::vector<RevocationListRecord> records(lists->size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::string error;
        if (!revocationSummaryFromJson((*lists)[i], true, records[i], error)) {
            // Counted from 1 for the reader: a fault at index 0 is reported as "list 1". One bad
            // list rejects the whole answer, and nothing has been stored by then.
            badResult(op::kGetRevocationLists, channel_->endpoint(),
                      "list " + std::to_string(i + 1) + ": " + error);
        }
    }
    revocationLists_.push_back(std::make_unique<RevocationListsView>(std::move(records)));
    return revocationLists_.back().get();
}

}  // namespace management
}  // namespace zelto
}  // namespace com
