/*
 * Checks the hashing, comparison, hex and random-byte helpers against fixed expectations, each
 * test standing alone with no shared state beyond a constant table of hashes. Digests are compared
 * as lowercase hex, so the hash test also relies on toHex. The hex test goes both ways and then
 * feeds fromHex malformed text.
 */
#include "zlwire/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace com {
namespace zelto {
namespace management {
namespace {

struct HashCase {
    std::string message;
    const char* digest;
};

// FIPS 180-2 appendix B and the NIST example messages (one block, two blocks, a million bytes).
const HashCase kSha256Cases[] = {
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
     "opqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, MatchesStandardVectors) {
    for (const HashCase& c : kSha256Cases) {
        // Prints the length, not the text, since one message is a million bytes; the lengths all
        // differ, so they identify the case.
        EXPECT_EQ(toHex(sha256(c.message)), c.digest) << "message of " << c.message.size();
    }
}

TEST(ConstantTimeEqual, ComparesEveryByte) {
    Digest a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i);
    EXPECT_TRUE(constantTimeEqual(a, a));
    // First, middle and last byte of the 32: a comparison that stops early or skips an end would
    // miss one. Flipping the top bit turns a[15] from 0x0f into 0x8f.
    for (std::size_t i : {0u, 15u, 31u}) {
        Digest b = a;
        b[i] ^= 0x80;
        EXPECT_FALSE(constantTimeEqual(a, b)) << "differs at " << i;
    }
}

TEST(Hex, RoundTripsAndRejectsMalformedText) {
    const uint8_t bytes[] = {0x00, 0x7f, 0x80, 0xff, 0xab};
    EXPECT_EQ(toHex(bytes, sizeof bytes), "007f80ffab");
    uint8_t back[5] = {};
    EXPECT_TRUE(fromHex("007F80FFab", back, sizeof back));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 5),
              std::string(reinterpret_cast<const char*>(bytes), 5));
    // Five bytes need exactly ten digits, so the texts of 9, 12 and 0 characters fail on length
    // alone; the two holding 'g' and a blank have the right length and fail on the digit lookup.
    for (const char* bad : {"007f80ffa", "007f80ffab00", "007f80ffag", " 07f80ffab", ""}) {
        EXPECT_FALSE(fromHex(bad, back, sizeof back)) << '"' << bad << '"';
    }
    // Every digit of either case, and the bytes right beside each range of digits, a NUL and
    // bytes with the high bit set, in either place of a pair.
    uint8_t digits[11] = {};
    ASSERT_TRUE(fromHex("0123456789abcdefABCDEF", digits, sizeof digits));
    const uint8_t expected[11] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xab, 0xcd, 0xef};
    EXPECT_EQ(std::string(reinterpret_cast<char*>(digits), 11),
              std::string(reinterpret_cast<const char*>(expected), 11));
    // '\xb0' and '\xe6' are '0' and 'f' with the high bit set, so a lookup that dropped that bit
    // would accept them.
    for (const char c : {'/', ':', '@', 'G', '`', 'g', '\0', '\x80', '\xb0', '\xe6', '\xff'}) {
        for (const int at : {0, 1}) {
            std::string text = "00";
            text[static_cast<std::size_t>(at)] = c;
            uint8_t one = 0;
            EXPECT_FALSE(fromHex(text, &one, 1))
                << "byte " << int(static_cast<unsigned char>(c)) << " at " << at;
        }
    }
}

// Both arrays start zeroed, so a call that wrote nothing would leave them equal and fail; 32
// random bytes matching by chance is negligible.
TEST(RandomBytes, TwoNoncesDiffer) {
    std::array<uint8_t, 32> a{}, b{};
    randomBytes(a.data(), a.size());
    randomBytes(b.data(), b.size());
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com
