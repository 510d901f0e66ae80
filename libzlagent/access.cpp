#include "access.h"

#include "zlwire/operations.h"

namespace com {
namespace zelto {
namespace agent {

using namespace management;

namespace {

// The request type a doRequest names; false when its arguments name none. The rest of its
// arguments does not matter here: a doRequest whose arguments are wrong runs nothing. Only the
// type is read, so that a large body is not copied to learn it.
bool requestTypeOf(const Request& request, std::string& type) {
    return request.op == op::kDoRequest && readString(request.args, "requestType", type);
}

}  // namespace

bool isReadOnlyRequest(const Request& request, const ReadOnlyRequestTest& readOnlyRequest) {
    if (isReadOnlyOperation(request.op)) return true;
    std::string type;
    return readOnlyRequest && requestTypeOf(request, type) && readOnlyRequest(type);
}

std::string operationLabel(const Request& request) {
    std::string type;
    if (requestTypeOf(request, type)) return request.op + " " + type;
    return request.op;
}

std::string permissionDeniedText(const Request& request, const ClientIdentity& client) {
    return "permission denied: " + operationLabel(request) +
           " needs the admin role, and client \"" + client.name + "\" has the " +
           roleName(client.role) + " role";
}

}  // namespace agent
}  // namespace zelto
}  // namespace com
