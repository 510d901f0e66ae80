// Bytes as the client receives them from a component: handshake answers and responses, with
// the results of every operation read the way the client reads them.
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
            case MessageType::kWelcome: {
                Welcome w;
                parseWelcome(message, w, error);
                break;
            }
            case MessageType::kError: {
                ErrorMessage e;
                parseError(message, e, error);
                break;
            }
            case MessageType::kResponse: {
                Response r;
                // The result readers run only on a response that parsed with ok set; anything else
                // leaves the switch here.
                if (!parseResponse(message, r, error) || !r.ok) break;
                ConnectionsRecord connections;
                // The same result goes through each reader in turn whatever its shape. The return
                // values are dropped, so a refusal by one reader does not keep the next from
                // running.
                connectionsFromJson(r.result, connections, error);
                InfoRecord info;
                infoFromJson(r.result, info, error);
                uint32_t number = 0;
                uint32Value(r.result, number);
                uint64_t id = 0;
                // get<std::string>() throws on a JSON value of another type, so the type is tested
                // first.
                if (r.result.is_string()) parseUint64Text(r.result.get<std::string>(), id);
                break;
            }
            default:
                break;
        }
    });
    // libFuzzer expects 0 here; a finding shows as a crash or an abort instead.
    return 0;
}
