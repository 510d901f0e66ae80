// Bytes as a component receives them from a client: hello and requests, with the arguments of
// every operation read the way the component side reads them.
#include <cstddef>
#include <cstdint>

#include "codec_fuzz_common.h"
#include "zlwire/messages.h"
#include "zlwire/operations.h"

using namespace com::zelto::management;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzFrames(data, size, [](const Json& message) {
        std::string error;
        switch (messageType(message)) {
            case MessageType::kHello: {
                Hello h;
                if (parseHello(message, h, error)) chooseVersion(h.versions);
                break;
            }
            case MessageType::kRequest: {
                Request r;
                if (!parseRequest(message, r, error)) break;
                uint64_t first = 0, second = 0;
                std::string text, body;
                std::vector<std::string> list;
                parseDisconnectArgs(r.args, first, second, text, error);
                parseRequestArgs(r.args, text, list, body, error);
                readString(r.args, "category", text);
                readString(r.args, "level", text);
                readString(r.args, "reason", text);
                break;
            }
            default:
                break;
        }
    });
    return 0;
}
