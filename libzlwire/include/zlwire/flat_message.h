// Quick readers for the two messages of every round trip, a request and its response, in their
// usual flat shape: one JSON object whose values are plain texts (printable ASCII, no escapes),
// whole numbers, true, false, null, {} or a short list of whole numbers. Such a payload is read
// straight from its bytes without building a tree, which otherwise costs more than the rest of a
// round trip's own work.
//
// A reader that returns true has produced exactly what parsePayload and then parseRequest or
// parseResponse would have. For anything else, even a valid message of another shape or a
// broken one, it returns false and the caller takes the full path, which also words the errors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zlwire/messages.h"

namespace com {
namespace zelto {
namespace management {

bool readFlatRequest(const char* data, std::size_t size, Request& out);
bool readFlatResponse(const char* data, std::size_t size, Response& out);
// A successful answer whose result is a plain text, exactly as appendResultFrame writes it: its
// id and the text's bytes, which stay inside `data`. The answer of most queries, read without a
// Response: the same promise as readFlatResponse, whose result would be that text.
bool readExactTextResult(const char* data, std::size_t size, uint32_t& id, const char*& text,
                         std::size_t& textSize);
// The handshake's hello (whose "versions" may be a short list of whole numbers) and welcome,
// which every connection exchanges once: the same promise as parseHello and parseWelcome.
bool readFlatHello(const char* data, std::size_t size, Hello& out);
bool readFlatWelcome(const char* data, std::size_t size, Welcome& out);

}  // namespace management
}  // namespace zelto
}  // namespace com
