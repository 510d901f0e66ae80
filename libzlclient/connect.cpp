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

GenericComponentManagement* openConnection(const char* host, unsigned short port,
                                           const Deadline& ownDeadline,
                                           const std::vector<GenericComponentCall>& calls = {}) {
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
    const int fd = management::connectSocket(name, port, deadline);
    auto channel = std::make_unique<Channel>(fd, endpoint);
    return new ManagementConnection(std::move(channel), std::move(session), responseLimitMs,
                                    deadline, calls);
}

}  // namespace

GenericComponentManagement* connectToGenericComponent(const char* host, unsigned short port) {
    try {
        return openConnection(host, port, Deadline::never());
    } catch (const ConnectFailure&) {
        return nullptr;
    }
}

GenericComponentManagement* connectToGenericComponentWithTimeout(const char* host,
                                                                 unsigned short port,
                                                                 unsigned milliseconds) {
    return openConnection(host, port, Deadline::after(milliseconds));
}

GenericComponentManagement* connectToGenericComponentWithTimeout(
    const char* host, unsigned short port, unsigned milliseconds,
    const std::vector<GenericComponentCall>& calls) {
    return openConnection(host, port, Deadline::after(milliseconds), calls);
}

void disconnectFromGenericComponent(GenericComponentManagement* connection) {
    delete static_cast<ManagementConnection*>(connection);
}

}  // namespace generic_component
}  // namespace zelto
}  // namespace com
