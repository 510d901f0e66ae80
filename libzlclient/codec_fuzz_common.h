// Shared by the codec fuzz targets: feeds the input to a FrameDecoder in uneven pieces (so
// frame boundaries fall everywhere) and hands each message to `handle`. Every decoded message
// must survive encoding and decoding again unchanged (when it still fits a frame).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codec.h"

namespace com {
namespace zelto {
namespace management {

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
        Json message;
        while (decoder.next(message) == FrameDecoder::Status::kMessage) {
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
