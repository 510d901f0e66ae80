#include "access.h"

#include <vector>

#include "zlwire/operations.h"

namespace com {
namespace zelto {
namespace agent {

using namespace management;

namespace {

// The request type of a doRequest whose arguments are well-formed; false otherwise.
bool requestTypeOf(const Request& request, std::string& type) {
    std::vector<std::string> list;
    std::string body, error;
    return request.op == op::kDoRequest && parseRequestArgs(request.args, type, list, body, error);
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
