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
        EXPECT_EQ(toHex(sha256(c.message)), c.digest) << "message of " << c.message.size();
    }
}

TEST(Sha256, GivesTheSameDigestWhateverTheSplitOfTheInput) {
    // Lengths around the 55/56/64-byte padding boundaries, fed in uneven pieces.
    for (std::size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 200u}) {
        std::string message(length, '\0');
        for (std::size_t i = 0; i < length; ++i) message[i] = static_cast<char>(i * 7 + 1);
        for (std::size_t piece : {1u, 13u, 64u}) {
            Sha256 hash;
            for (std::size_t at = 0; at < length; at += piece) {
                hash.update(message.data() + at, std::min(piece, length - at));
            }
            EXPECT_EQ(hash.finish(), sha256(message)) << length << " in pieces of " << piece;
        }
    }
}

struct HmacCase {
    std::string key;
    std::string data;
    const char* mac;
};

// RFC 4231 test cases 1, 2, 3, 4, 6 and 7 (case 5 is a truncated output).
const HmacCase kHmacCases[] = {
    {std::string(20, '\x0b'), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {std::string(20, '\xaa'), std::string(50, '\xdd'),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16"
     "\x17\x18\x19",
     std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {std::string(131, '\xaa'),
     "This is a test using a larger than block-size key and a larger than block-size data. The "
     "key needs to be hashed before being used by the HMAC algorithm.",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
};

TEST(HmacSha256, MatchesRfc4231) {
    for (const HmacCase& c : kHmacCases) {
        EXPECT_EQ(toHex(hmacSha256(c.key, c.data)), c.mac) << "key of " << c.key.size();
    }
}

TEST(ConstantTimeEqual, ComparesEveryByte) {
    Digest a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i);
    EXPECT_TRUE(constantTimeEqual(a, a));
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
    for (const char* bad : {"007f80ffa", "007f80ffab00", "007f80ffag", " 07f80ffab", ""}) {
        EXPECT_FALSE(fromHex(bad, back, sizeof back)) << '"' << bad << '"';
    }
}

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
