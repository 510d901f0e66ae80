/*
 * Turns identity keys into one-line texts and back, and holds the checks on lines, fields and
 * characters that those texts need. A parser cuts the text to one line, splits it into fields,
 * checks them from left to right and throws IdentityError at the first that does not fit; the
 * formatters write the same layout, so their output can be parsed again. The errors name no file,
 * since the code here sees text alone: whoever read the file adds its path. No state is kept
 * between calls.
 */
#include "zlidentity/identity.h"

#include <sodium.h>

#include "identity_text.h"
#include "zlwire/crypto.h"

namespace com {
namespace zelto {
namespace management {

using identity_text::checkComment;
using identity_text::singleLine;

// The comment is checked before the line is built because it runs to the end of the line: a line
// break inside it would make the text unreadable to parsePublicKey. Blanks at either end of a
// comment are written as given but are dropped when the line is read back.
std::string formatPublicKey(const IdentityKey& key, const std::string& comment) {
    checkComment(comment);
    std::string line = std::string(kPublicKeyType) + " " + keyToBase64(key);
    if (!comment.empty()) line += " " + comment;
    return line + "\n";
}

PublicKeyText parsePublicKey(const std::string& text) {
    const std::string line = singleLine(text, "the public key line");
    // The limit of 3 keeps a comment with blanks whole: a type, a key and "my old laptop" give
    // three fields, the last being "my old laptop".
    const std::vector<std::string> fields = identity_text::splitFields(line, 3);
    if (fields.empty()) throw IdentityError("holds no key");
    if (fields[0] != kPublicKeyType) {
        throw IdentityError("unknown key type '" + fields[0] + "' (" + kPublicKeyType + ")");
    }
    PublicKeyText result;
    if (fields.size() < 2) throw IdentityError("no key after the type");
    if (!keyFromBase64(fields[1], result.key)) {
        throw IdentityError("the key is not 44 characters of base64 of 32 bytes");
    }
    if (fields.size() == 3) result.comment = fields[2];
    // A comment that was read is held to the same rules as one to be written, so an accepted line
    // can be formatted again.
    checkComment(result.comment);
    return result;
}

std::string formatPrivateKey(const IdentityKeyPair& pair) {
    return std::string(kPrivateKeyType) + " " + keyToBase64(pair.privateKey) + " " +
           keyToBase64(pair.publicKey) + "\n";
}

// The texts never quote the file: whatever it holds may be a secret.
IdentityKeyPair parsePrivateKey(const std::string& text) {
    const std::string line = singleLine(text, "the private key line");
    // One field more than a good line has. With a limit of 3 any trailing text would be joined to
    // the public key; with 4 it becomes a field of its own and the count below refuses it.
    const std::vector<std::string> fields = identity_text::splitFields(line, 4);
    if (fields.empty()) throw IdentityError("holds no key");
    // Tested before the general type check, so that giving the .pub file by mistake gets a message
    // that says so.
    if (fields[0] == kPublicKeyType) {
        throw IdentityError(std::string("holds a public key (") + kPublicKeyType +
                            "), not a private one");
    }
    if (fields[0] != kPrivateKeyType) {
        throw IdentityError(std::string("does not begin with ") + kPrivateKeyType);
    }
    if (fields.size() != 3) {
        throw IdentityError(std::string("expected '") + kPrivateKeyType +
                            " <private key> <public key>' on one line");
    }
    IdentityKey privateKey{};
    IdentityKey publicKey{};
    if (!keyFromBase64(fields[1], privateKey)) {
        throw IdentityError("the private key is not 44 characters of base64 of 32 bytes");
    }
    if (!keyFromBase64(fields[2], publicKey)) {
        throw IdentityError("the public key is not 44 characters of base64 of 32 bytes");
    }
    // The pair is derived from the private key alone. The public key in the file is just compared
    // with the derived one, which catches a line put together from two different pairs.
    IdentityKeyPair pair = IdentityKeyPair::fromPrivateKey(privateKey);
    // Wiped before the comparison, which may throw, so this copy is cleared whether the keys match
    // or not.
    sodium_memzero(privateKey.data(), privateKey.size());
    if (!constantTimeEqual(pair.publicKey.data(), publicKey.data(), publicKey.size())) {
        throw IdentityError("the public key " + fingerprint(publicKey) +
                            " does not belong to the private key");
    }
    return pair;
}

namespace identity_text {

// The line of a one-line file: one LF or CR LF at its end is allowed, any other line break not.
std::string singleLine(const std::string& text, const char* what, std::size_t maxBytes) {
    // The order matters: LF goes first, so that the CR before it is then the last character. A
    // lone CR at the end is dropped too, while "key\n\n" keeps one LF and is refused below. The
    // size is measured without the line ending.
    std::string line = text;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > maxBytes) {
        throw IdentityError(std::string(what) + " is longer than " + std::to_string(maxBytes) +
                            " bytes");
    }
    if (line.find_first_of("\r\n") != std::string::npos) {
        throw IdentityError(std::string(what) + " holds more than one line");
    }
    return line;
}

void checkComment(const std::string& comment) {
    if (comment.size() > kMaxKeyCommentBytes) {
        throw IdentityError("the comment is longer than " + std::to_string(kMaxKeyCommentBytes) +
                            " bytes");
    }
    // Tabs pass this check, so a comment may hold them; the length above is counted in bytes, not
    // characters.
    if (identity_text::hasControlCharacter(comment)) {
        throw IdentityError("the comment holds a control character");
    }
}

// Gives at most `maxFields` fields, the last of which takes the rest of the line with its inner
// blanks. A blank line gives none, which callers test before they look at fields[0].
std::vector<std::string> splitFields(const std::string& line, std::size_t maxFields) {
    static const char kSpace[] = " \t";
    std::vector<std::string> fields;
    std::size_t at = line.find_first_not_of(kSpace);
    // Stops one short of the limit to leave room for the rest. With a limit of 3, "a b c  d "
    // gives "a" and "b" here and "c  d" below.
    while (at != std::string::npos && fields.size() + 1 < maxFields) {
        const std::size_t end = line.find_first_of(kSpace, at);
        fields.push_back(line.substr(at, end == std::string::npos ? end : end - at));
        at = end == std::string::npos ? end : line.find_first_not_of(kSpace, end);
    }
    if (at != std::string::npos) {
        // `at` stands on a character that is not blank, so `last` is found at or after it and the
        // field is not empty.
        const std::size_t last = line.find_last_not_of(kSpace);
        fields.push_back(line.substr(at, last + 1 - at));
    }
    return fields;
}

bool hasControlCharacter(const std::string& text) {
    for (const char c : text) {
        // Where char is signed, a byte such as 0xc3 is negative and would pass for a control
        // character without the cast.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return true;
    }
    return false;
}

std::string quoted(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "'";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The quote and the backslash are escaped as well, so the closing quote cannot be imitated
        // and an escape cannot be confused with plain text. A quote followed by LF comes out as
        // \x27\x0a.
        if (byte < 0x20 || byte >= 0x7f || c == '\'' || c == '\\') {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Strict UTF-8: overlong forms, surrogates and points above U+10FFFF are refused. Lead bytes c0
// and c1 could only begin overlong forms, and f5 upwards only points that are too large, so they
// fall to the last branch.
bool isUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        uint32_t point = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
            point = lead & 0x1f;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            point = lead & 0x0f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            point = lead & 0x07;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            // Each following byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
            point = (point << 6) | (next & 0x3f);
        }
        // The smallest point that needs this length. e0 80 80 decodes to 0, below 0x800, and is
        // refused as overlong.
        const uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (point < least || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Stricter than hasControlCharacter: a tab counts, and so do the two-byte controls. In valid UTF-8
// the byte c2 occurs only as a lead byte, so the pair test cannot match across two characters.
bool hasAnyControlCharacter(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) return true;
        // U+0080 to U+009F are C2 80 to C2 9F.
        if (byte == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

void failAt(uint32_t number, const std::string& why) {
    throw IdentityError("line " + std::to_string(number) + ": " + why);
}

void forEachEntry(const std::string& text,
                  const std::function<void(const std::string& line, uint32_t number)>& onLine) {
    std::size_t entries = 0;
    forEachLine(text, [&](std::size_t start, std::size_t length, uint32_t number) {
        // Checked before the line is copied, and for blank lines and remarks too.
        if (length > kMaxIdentityLineBytes) {
            failAt(number, "longer than " + std::to_string(kMaxIdentityLineBytes) + " bytes");
        }
        const std::string line = text.substr(start, length);
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') return true;
        // Counts entries, not lines: blank lines and those whose first character after blanks is
        // '#' were left out above. Exactly kMaxListedKeys pass; the next one throws before
        // `onLine` sees it.
        if (++entries > kMaxListedKeys) {
            failAt(number, "more than " + std::to_string(kMaxListedKeys) + " entries");
        }
        onLine(line, number);
        return true;
    });
}

}  // namespace identity_text

}  // namespace management
}  // namespace zelto
}  // namespace com
