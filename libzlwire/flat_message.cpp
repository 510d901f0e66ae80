#include "zlwire/flat_message.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "plain_text.h"

namespace com {
namespace zelto {
namespace management {

namespace {

// Numbers in a list the quick path takes; a longer list goes the full way.
constexpr std::size_t kMaxListNumbers = 8;

struct FlatValue {
    enum class Kind { kText, kNumber, kTrue, kFalse, kNull, kEmptyObject, kNumberList };
    Kind kind = Kind::kNull;
    const char* text = nullptr;      // kText: its characters, without the quotes
    std::size_t size = 0;            // kText: of `text`; kNumberList: of `list`
    uint64_t number = 0;             // kNumber
    uint64_t list[kMaxListNumbers];  // kNumberList: its first `size` entries
};

// The value as the full parser builds it: whole numbers without a sign are unsigned there too.
Json toJson(const FlatValue& v) {
    switch (v.kind) {
        case FlatValue::Kind::kText:
            return Json(std::string(v.text, v.size));
        case FlatValue::Kind::kNumber:
            return Json(v.number);
        case FlatValue::Kind::kTrue:
            return Json(true);
        case FlatValue::Kind::kFalse:
            return Json(false);
        case FlatValue::Kind::kEmptyObject:
            return Json::object();
        case FlatValue::Kind::kNumberList: {
            Json list = Json::array();
            for (std::size_t i = 0; i < v.size; ++i) list.push_back(v.list[i]);
            return list;
        }
        case FlatValue::Kind::kNull:
            break;
    }
    return Json(nullptr);
}

// Whether `size` bytes at `text` are the literal `name` (of a size known here, so that the
// comparison is a few loads rather than a call).
template <std::size_t N>
bool same(const char* text, std::size_t size, const char (&name)[N]) {
    return size == N - 1 && std::memcmp(text, name, N - 1) == 0;
}

template <std::size_t N>
bool equals(const FlatValue& v, const char (&text)[N]) {
    return v.kind == FlatValue::Kind::kText && same(v.text, v.size, text);
}

// Reads one flat object. Every step that meets something outside the flat shape fails, and so
// does the whole scan: it never decides on validity, only on "certainly flat and well formed".
class FlatScanner {
  public:
    FlatScanner(const char* data, std::size_t size) : p_(data), end_(data + size) {}

    // The pieces of the exact readers below, which follow one fixed byte sequence.
    template <std::size_t N>
    bool literal(const char (&word)[N]) {
        if (static_cast<std::size_t>(end_ - p_) < N - 1 || std::memcmp(p_, word, N - 1) != 0)
            return false;
        p_ += N - 1;
        return true;
    }
    bool atEnd() const { return p_ == end_; }

    // Calls field(key, keySize, value) for each member in order; stops with false when `field`
    // does or the text is not a flat object.
    template <typename Field>
    bool scan(Field field) {
        space();
        if (!take('{')) return false;
        space();
        if (!take('}')) {
            for (;;) {
                const char* key = nullptr;
                std::size_t keySize = 0;
                FlatValue value;
                space();
                if (!text(key, keySize)) return false;
                space();
                if (!take(':')) return false;
                space();
                if (!flatValue(value) || !field(key, keySize, value)) return false;
                space();
                if (take('}')) break;
                if (!take(',')) return false;
            }
        }
        space();
        return p_ == end_;
    }

    void space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool take(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }

    // Printable ASCII only: an escape, a control character or any other byte (whose UTF-8 the
    // full parser checks) leaves the quick path.
    bool text(const char*& start, std::size_t& size) {
        if (!take('"')) return false;
        start = p_;
        p_ = plainRunEnd(p_, end_);
        if (p_ == end_ || *p_ != '"') return false;
        size = static_cast<std::size_t>(p_ - start);
        ++p_;
        return true;
    }

    // Digits without a leading zero, sign, fraction or exponent, within 64 bits.
    bool number(uint64_t& out) {
        const char* first = p_;
        uint64_t value = 0;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            const auto digit = static_cast<uint64_t>(*p_ - '0');
            if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
            value = value * 10 + digit;
            ++p_;
        }
        if (p_ == first || (*first == '0' && p_ - first > 1)) return false;
        if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
        out = value;
        return true;
    }

    // [n, n, ...]: one to kMaxListNumbers whole numbers.
    bool numberList(FlatValue& v) {
        ++p_;
        v.size = 0;
        for (;;) {
            space();
            if (v.size == kMaxListNumbers || !number(v.list[v.size])) return false;
            ++v.size;
            space();
            if (take(']')) return true;
            if (!take(',')) return false;
        }
    }

    bool flatValue(FlatValue& v) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '"':
                v.kind = FlatValue::Kind::kText;
                return text(v.text, v.size);
            case 't':
                v.kind = FlatValue::Kind::kTrue;
                return literal("true");
            case 'f':
                v.kind = FlatValue::Kind::kFalse;
                return literal("false");
            case 'n':
                v.kind = FlatValue::Kind::kNull;
                return literal("null");
            case '{':
                ++p_;
                space();
                v.kind = FlatValue::Kind::kEmptyObject;
                return take('}');
            case '[':
                v.kind = FlatValue::Kind::kNumberList;
                return numberList(v);
            default:
                v.kind = FlatValue::Kind::kNumber;
                return number(v.number);
        }
    }

  private:
    const char* p_;
    const char* end_;
};

// Takes a field the reader needs once; a second one leaves the quick path.
bool once(bool& seen) {
    if (seen) return false;
    seen = true;
    return true;
}

bool uint32Number(const FlatValue& v, uint32_t& out) {
    if (v.kind != FlatValue::Kind::kNumber || v.number > std::numeric_limits<uint32_t>::max())
        return false;
    out = static_cast<uint32_t>(v.number);
    return true;
}

// The exact readers below take a message of one fixed shape: a fixed head, an id, a fixed
// middle, a plain text, a fixed tail. As the text holds no quote, its end is where the tail
// begins, so each fixed part is one comparison. False for anything else.
template <std::size_t H, std::size_t M, std::size_t T>
bool readExactShape(const char* data, std::size_t size, const char (&head)[H],
                    const char (&middle)[M], const char (&tail)[T], uint32_t& id, const char*& text,
                    std::size_t& textSize) {
    constexpr std::size_t kHead = H - 1, kMiddle = M - 1, kTail = T - 1;
    if (size < kHead + 1 + kMiddle + kTail || std::memcmp(data, head, kHead) != 0) return false;
    const char* const end = data + size;
    const char* p = data + kHead;
    const char* const digits = p;
    uint64_t number = 0;  // at most ten digits: no overflow
    while (p < end && p - digits < 10 && *p >= '0' && *p <= '9')
        number = number * 10 + (*p++ - '0');
    if (p == digits || (*digits == '0' && p - digits > 1) ||
        number > std::numeric_limits<uint32_t>::max() ||
        static_cast<std::size_t>(end - p) < kMiddle + kTail ||
        std::memcmp(p, middle, kMiddle) != 0 || std::memcmp(end - kTail, tail, kTail) != 0)
        return false;
    p += kMiddle;
    const char* const textEnd = end - kTail;
    if (!plainText(p, static_cast<std::size_t>(textEnd - p))) return false;
    id = static_cast<uint32_t>(number);
    text = p;
    textSize = static_cast<std::size_t>(textEnd - p);
    return true;
}

// The request exactly as appendRequestFrame writes it without arguments, the shape of nearly every
// request.
bool readExactRequest(const char* data, std::size_t size, Request& out) {
    uint32_t id = 0;
    const char* op = nullptr;
    std::size_t opSize = 0;
    if (!readExactShape(data, size, "{\"args\":{},\"id\":", ",\"op\":\"",
                        "\",\"type\":\"request\"}", id, op, opSize))
        return false;
    out.id = id;
    out.op.assign(op, opSize);
    out.args = nullptr;
    return true;
}

// A successful response exactly as appendResultFrame writes it.
bool readExactResult(const char* data, std::size_t size, Response& out) {
    FlatScanner in(data, size);
    uint64_t id = 0;
    FlatValue result;
    if (!in.literal("{\"id\":") || !in.number(id) || id > std::numeric_limits<uint32_t>::max() ||
        !in.literal(",\"ok\":true,\"result\":") || !in.flatValue(result) ||
        !in.literal(",\"type\":\"response\"}") || !in.atEnd())
        return false;
    out.id = static_cast<uint32_t>(id);
    out.ok = true;
    out.result = toJson(result);
    out.error.clear();
    return true;
}

}  // namespace

bool readExactTextResult(const char* data, std::size_t size, uint32_t& id, const char*& text,
                         std::size_t& textSize) {
    return readExactShape(data, size, "{\"id\":", ",\"ok\":true,\"result\":\"",
                          "\",\"type\":\"response\"}", id, text, textSize);
}

bool readFlatRequest(const char* data, std::size_t size, Request& out) {
    if (readExactRequest(data, size, out)) return true;
    bool type = false, id = false, op = false, args = false;
    uint32_t idValue = 0;
    FlatValue opValue;
    const bool flat =
        FlatScanner(data, size).scan([&](const char* key, std::size_t n, const FlatValue& v) {
            if (same(key, n, "type")) return once(type) && equals(v, "request");
            if (same(key, n, "id")) return once(id) && uint32Number(v, idValue);
            if (same(key, n, "op")) {
                opValue = v;
                return once(op) && v.kind == FlatValue::Kind::kText;
            }
            if (same(key, n, "args")) return once(args) && v.kind == FlatValue::Kind::kEmptyObject;
            return true;  // fields of later versions are ignored, as the full reader does
        });
    if (!flat || !type || !id || !op) return false;
    out.id = idValue;
    out.op.assign(opValue.text, opValue.size);
    out.args = nullptr;  // none, or the empty object
    return true;
}

bool readFlatResponse(const char* data, std::size_t size, Response& out) {
    if (readExactResult(data, size, out)) return true;
    bool type = false, id = false, ok = false, result = false, error = false;
    uint32_t idValue = 0;
    bool okValue = false;
    FlatValue resultValue, errorValue;
    const bool flat =
        FlatScanner(data, size).scan([&](const char* key, std::size_t n, const FlatValue& v) {
            if (same(key, n, "type")) return once(type) && equals(v, "response");
            if (same(key, n, "id")) return once(id) && uint32Number(v, idValue);
            if (same(key, n, "ok")) {
                okValue = v.kind == FlatValue::Kind::kTrue;
                return once(ok) && (okValue || v.kind == FlatValue::Kind::kFalse);
            }
            if (same(key, n, "result")) {
                resultValue = v;
                return once(result);
            }
            if (same(key, n, "error")) {
                errorValue = v;
                return once(error);
            }
            return true;
        });
    if (!flat || !type || !id || !ok) return false;
    if (okValue ? !result : !(error && errorValue.kind == FlatValue::Kind::kText)) return false;
    out.id = idValue;
    out.ok = okValue;
    if (okValue) {
        out.result = toJson(resultValue);
        out.error.clear();
    } else {
        out.error.assign(errorValue.text, errorValue.size);
        out.result = nullptr;
    }
    return true;
}

bool readFlatHello(const char* data, std::size_t size, Hello& out) {
    bool type = false, protocol = false, versions = false, noise = false;
    FlatValue versionsValue, noiseValue;
    const bool flat =
        FlatScanner(data, size).scan([&](const char* key, std::size_t n, const FlatValue& v) {
            if (same(key, n, "type")) return once(type) && equals(v, "hello");
            if (same(key, n, "protocol")) return once(protocol) && equals(v, kProtocolName);
            if (same(key, n, "versions")) {
                versionsValue = v;
                return once(versions) && v.kind == FlatValue::Kind::kNumberList;
            }
            if (same(key, n, "noise")) {
                noiseValue = v;
                return once(noise) && v.kind == FlatValue::Kind::kText;
            }
            // A hello answering a challenge is read in full.
            return !same(key, n, "proof");
        });
    if (!flat || !type || !protocol || !versions || versionsValue.size == 0) return false;
    std::string noiseBytes;
    if (noise) {
        if (noiseValue.size == 0 || noiseValue.size % 2 != 0 ||
            noiseValue.size / 2 > kMaxNoiseBytes)
            return false;
        noiseBytes.assign(noiseValue.size / 2, '\0');
        if (!fromHex(noiseValue.text, noiseValue.size, &noiseBytes[0], noiseBytes.size()))
            return false;
    }
    std::vector<uint32_t> list;
    for (std::size_t i = 0; i < versionsValue.size; ++i) {
        if (versionsValue.list[i] > std::numeric_limits<uint32_t>::max()) return false;
        list.push_back(static_cast<uint32_t>(versionsValue.list[i]));
    }
    out.versions = std::move(list);
    out.noise = std::move(noiseBytes);
    out.hasProof = false;
    return true;
}

// Only the welcome without a key, which every connection on loopback receives; the keyed one
// carries a handshake message and goes through the full parser.
bool readFlatWelcome(const char* data, std::size_t size, Welcome& out) {
    bool type = false, version = false, auth = false;
    uint32_t versionValue = 0;
    const bool flat =
        FlatScanner(data, size).scan([&](const char* key, std::size_t n, const FlatValue& v) {
            if (same(key, n, "type")) return once(type) && equals(v, "welcome");
            if (same(key, n, "version")) return once(version) && uint32Number(v, versionValue);
            if (same(key, n, "auth")) return once(auth) && equals(v, kAuthNone);
            return true;
        });
    if (!flat || !type || !version || !auth) return false;
    out.version = versionValue;
    out.authenticated = false;
    out.noise.clear();
    return true;
}

}  // namespace management
}  // namespace zelto
}  // namespace com
