// Shared by the codec fuzz targets: feeds the input to a FrameDecoder in uneven pieces (so
// frame boundaries fall everywhere) and hands each message to `handle`. Every decoded message
// must survive encoding and decoding again unchanged (when it still fits a frame), and the
// quick readers must agree with the full path on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <string>

#include "zlwire/codec.h"
#include "zlwire/flat_message.h"
#include "zlwire/messages.h"

namespace com {
namespace zelto {
namespace management {

// The quick readers (flat_message.h) must agree with the full path wherever they answer.
inline void checkFlatReaders(const std::string& payload, const Json& message) {
    // The quick and full results sit in separate objects, so a field the full reader leaves unset
    // cannot pass by holding the quick reader's value.
    std::string error;
    Request quickRequest, fullRequest;
    // A quick reader may decline any payload, and then nothing is compared. Once it accepts, the
    // full reader must accept too and give the same fields.
    if (readFlatRequest(payload.data(), payload.size(), quickRequest)) {
        // The parse has to stay first in the condition: it fills fullRequest, which the
        // comparisons after it read.
        if (!parseRequest(message, fullRequest, error) || quickRequest.id != fullRequest.id ||
            quickRequest.op != fullRequest.op || quickRequest.args != fullRequest.args) {
            std::abort();
        }
    }
    Hello quickHello, fullHello;
    if (readFlatHello(payload.data(), payload.size(), quickHello)) {
        if (!parseHello(message, fullHello, error) || quickHello.versions != fullHello.versions ||
            quickHello.noise != fullHello.noise) {
            std::abort();
        }
    }
    Welcome quickWelcome, fullWelcome;
    if (readFlatWelcome(payload.data(), payload.size(), quickWelcome)) {
        if (!parseWelcome(message, fullWelcome, error) ||
            quickWelcome.version != fullWelcome.version ||
            quickWelcome.authenticated != fullWelcome.authenticated) {
            std::abort();
        }
    }
    Response quickResponse, fullResponse;
    uint32_t textId = 0;
    const char* text = nullptr;
    std::size_t textSize = 0;
    if (readExactTextResult(payload.data(), payload.size(), textId, text, textSize)) {
        // A Response of its own keeps fullResponse fresh for the readFlatResponse check below.
        Response textResponse;
        // The text is a pointer and a size into the payload with no terminator, hence the string
        // built from both.
        if (!parseResponse(message, textResponse, error) || !textResponse.ok ||
            textResponse.id != textId || textResponse.result != Json(std::string(text, textSize))) {
            std::abort();
        }
    }
    if (readFlatResponse(payload.data(), payload.size(), quickResponse)) {
        // JSON equality compares numbers by value, so 1 equals 1.0. The types are compared as
        // well, to catch a quick reader that builds another kind of number.
        if (!parseResponse(message, fullResponse, error) || quickResponse.id != fullResponse.id ||
            quickResponse.ok != fullResponse.ok || quickResponse.error != fullResponse.error ||
            quickResponse.result != fullResponse.result ||
            quickResponse.result.type() != fullResponse.result.type()) {
            std::abort();
        }
    }
}

// The values of a parsed message: itself, every element and every member.
inline std::size_t valuesOf(const Json& value) {
    std::size_t count = 1;
    if (value.is_structured()) {
        for (const Json& inner : value) count += valuesOf(inner);
    }
    return count;
}

// A bound on values below what a message holds refuses it: the scan never counts fewer values
// than the parser builds.
inline void checkValueBound(const std::string& payload, const Json& message) {
    Json again;
    std::string error;
    if (parsePayload(payload.data(), payload.size(), valuesOf(message) - 1, again, error))
        std::abort();
}

template <typename Handler>
void fuzzFrames(const uint8_t* data, std::size_t size, Handler handle) {
    FrameDecoder decoder;
    std::size_t at = 0;
    std::size_t piece = size > 0 ? (data[0] % 13) + 1 : 1;
    while (at < size) {
        const std::size_t take = piece < size - at ? piece : size - at;
        decoder.feed(data + at, take);
        at += take;
        piece = piece * 7 % 31 + 1;
        std::string payload;
        while (decoder.nextPayload(payload) == FrameDecoder::Status::kMessage) {
            Json message;
            std::string error;
            if (!parsePayload(payload.data(), payload.size(), message, error)) {
                if (error.empty()) std::abort();
                Request request;
                Response response;
                Hello hello;
                Welcome welcome;
                uint32_t textId = 0;
                const char* text = nullptr;
                std::size_t textSize = 0;
                if (readFlatRequest(payload.data(), payload.size(), request) ||
                    readExactTextResult(payload.data(), payload.size(), textId, text, textSize) ||
                    readFlatResponse(payload.data(), payload.size(), response) ||
                    readFlatHello(payload.data(), payload.size(), hello) ||
                    readFlatWelcome(payload.data(), payload.size(), welcome)) {
                    std::abort();
                }
                return;
            }
            checkFlatReaders(payload, message);
            checkValueBound(payload, message);
            // Re-encoding may grow a message ("1e1" becomes "10.0"); check those that fit.
            const std::string again = encodeFrame(message);
            if (again.empty()) {
                handle(message);
                continue;
            }
            FrameDecoder check;
            check.feed(again.data(), again.size());
            Json back;
            if (check.next(back) != FrameDecoder::Status::kMessage || back != message) {
                std::abort();
            }
            handle(message);
        }
        if (decoder.failed()) {
            if (decoder.error().empty()) std::abort();
            return;
        }
    }
}

}  // namespace management
}  // namespace zelto
}  // namespace com
