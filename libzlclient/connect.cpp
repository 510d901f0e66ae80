// The library's entry points: opening and closing management connections.
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "management_connection.h"
#include "time_limit.h"

namespace com {
namespace zelto {
namespace generic_component {

using management::Channel;
using management::ConnectFailure;
using management::Deadline;
using management::ManagementConnection;

namespace {

// `deferWelcome`: see ManagementConnection. No connect uses it today: a caller of the one-call
// connects relies on them to throw when the component refuses the handshake, and with it the
// refusal would reach only the first call.
GenericComponentManagement* openConnection(const char* host, unsigned short port,
                                           const Deadline& ownDeadline,
                                           const std::vector<GenericComponentCall>& calls,
                                           bool deferWelcome) {
    const Deadline overall = management::overallDeadline();
    if (overall.expired()) throw ConnectFailure(management::overallTimeoutText());
    const Deadline deadline = Deadline::earlier(ownDeadline, overall);
    const std::string name = host == nullptr ? "" : host;
    // Both are read before connecting so that a bad setting is reported even when the
    // component is down.
    const int64_t responseLimitMs = management::responseLimitFromEnvironment();
    std::string key = management::keyFromEnvironment();
    const std::string endpoint = management::endpointText(name, port);
    // The hello (with a key, the handshake's first message) is made before connecting, so that
    // it follows the connect at once: a component flooded with connections that never speak
    // gives the slots of the silent ones to newcomers.
    management::ClientSession session(std::move(key), endpoint);
    int fd = -1;
    try {
        fd = management::connectSocket(name, port, deadline);
    } catch (const ConnectFailure&) {
        // A connect that the overall limit cut short says so, as every wait does.
        if (overall.before(ownDeadline) && overall.expired()) {
            throw ConnectFailure(management::overallTimeoutText());
        }
        throw;
    }
    auto channel = std::make_unique<Channel>(fd, endpoint);
    return new ManagementConnection(std::move(channel), std::move(session), responseLimitMs,
                                    ownDeadline, calls, deferWelcome);
}

}  // namespace

GenericComponentManagement* connectToGenericComponent(const char* host, unsigned short port) {
    try {
        return openConnection(host, port, Deadline::never(), {}, false);
    } catch (const ConnectFailure&) {
        return nullptr;
    }
}

GenericComponentManagement* connectToGenericComponentWithTimeout(const char* host,
                                                                 unsigned short port,
                                                                 unsigned milliseconds) {
    return openConnection(host, port, Deadline::after(milliseconds), {}, false);
}

GenericComponentManagement* connectToGenericComponentWithTimeout(
    const char* host, unsigned short port, unsigned milliseconds,
    const std::vector<GenericComponentCall>& calls) {
    return openConnection(host, port, Deadline::after(milliseconds), calls, false);
}

void disconnectFromGenericComponent(GenericComponentManagement* connection) {
    delete static_cast<ManagementConnection*>(connection);
}

}  // namespace generic_component
}  // namespace zelto
}  // namespace com
