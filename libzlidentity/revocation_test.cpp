/*
 * Tests the revocation list format end to end: signing, parsing, re-encoding, lookups, and the
 * exact error for each kind of malformed input. Valid inputs come from signing with fixed
 * authorities, while malformed ones are built byte by byte, since signing cannot produce them. The
 * list tests call parsing and verification separately; the file tests rely on the file parser
 * doing both. A last test times a large file under a loose limit.
 */
#include "zlidentity/revocation.h"
#include "identity_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace com {
namespace zelto {
namespace management {
namespace {

using test::failure;
using test::fixedAuthority;
using test::fixedKey;

// Unsigned fields only, as signing fills in the authority and signature. 127 and 128 sit on either
// side of the one-byte varint limit, and UINT64_MAX is the largest serial there is.
RevocationList smallList() {
    RevocationList list;
    list.number = 3;
    list.issuedAt = 1801440000;
    list.serials = {300, 5, 127, 128, 5, UINT64_MAX};  // any order, a repeat
    list.keys = {fixedKey(9), fixedKey(2)};
    return list;
}

TEST(RevocationList, RoundTripsSortedWithDeltaVarintsAndLooksUp) {
    const AuthorityKeyPair authority = fixedAuthority(1);
    const std::string binary = signRevocationList(smallList(), authority);
    const RevocationList list = parseRevocationList(binary);
    EXPECT_EQ(list.authority, authority.publicKey);
    EXPECT_EQ(list.number, 3u);
    EXPECT_EQ(list.issuedAt, 1801440000u);
    // Six serials went in; the second 5 is gone and the rest are ascending.
    EXPECT_EQ(list.serials, (std::vector<uint64_t>{5, 127, 128, 300, UINT64_MAX}));
    EXPECT_EQ(list.keys, (std::vector<IdentityKey>{fixedKey(2), fixedKey(9)}));
    EXPECT_TRUE(verifyRevocationList(list));
    EXPECT_EQ(serializeRevocationList(list), binary);
    // magic 8, authority 32, number 8, issuedAt 8, count 4 = 60; then 5 (1 byte), +122 (1),
    // +1 (1), +172 (2: ac 01), then UINT64_MAX - 300 (10 bytes).
    EXPECT_EQ(binary.substr(60, 5), std::string("\x05\x7a\x01\xac\x01", 5));
    // After the 60-byte head come 15 bytes of serials (1 + 1 + 1 + 2 + 10), the 4-byte key count,
    // two 32-byte keys and the 64-byte signature: 207 in all.
    EXPECT_EQ(binary.size(), 60u + 15 + 4 + 64 + 64);
    for (const uint64_t s : {5, 127, 128, 300}) EXPECT_TRUE(list.isRevoked(uint64_t{s}));
    EXPECT_TRUE(list.isRevoked(UINT64_MAX));
    // Mostly direct neighbours of listed serials, where a search that is off by one would show.
    for (const uint64_t s : {0, 4, 6, 129, 299, 301}) EXPECT_FALSE(list.isRevoked(uint64_t{s}));
    EXPECT_TRUE(list.isRevoked(fixedKey(9)));
    EXPECT_FALSE(list.isRevoked(fixedKey(3)));

    Certificate c;
    c.authority = authority.publicKey;
    c.serial = 128;
    c.key = fixedKey(4);
    EXPECT_TRUE(list.revokes(c));
    // Neither serial 129 nor key 4 is listed; swapping in key 2 below shows that a key alone
    // revokes.
    c.serial = 129;
    EXPECT_FALSE(list.revokes(c));
    c.key = fixedKey(2);
    EXPECT_TRUE(list.revokes(c));
    c.authority = fixedAuthority(2).publicKey;  // another authority's serials and keys are its own
    EXPECT_FALSE(list.revokes(c));
}

// Covers all 207 bytes, signature included. A flip may break the layout, which throws, or leave a
// readable list whose signature no longer matches.
TEST(RevocationList, AnyFlippedBitIsRefusedByTheParserOrTheSignature) {
    const std::string binary = signRevocationList(smallList(), fixedAuthority(1));
    for (std::size_t bit = 0; bit < binary.size() * 8; ++bit) {
        std::string flipped = binary;
        flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
        // Starts as true so that an exception from the parser counts as a refusal.
        bool refused = true;
        try {
            refused = !verifyRevocationList(parseRevocationList(flipped));
        } catch (const IdentityError&) {
        }
        EXPECT_TRUE(refused) << "bit " << bit;
        // The file parser verifies by itself, so here a bad signature must also surface as an
        // exception.
        EXPECT_NE(failure([&] { parseRevocationFile(flipped); }), "(no error)") << "bit " << bit;
    }
}

// A list's bytes up to its serials, by hand: magic, authority, number, issuedAt, serial count.
std::string head(uint32_t serialCount) {
    // 8 + 32 + 16 bytes, the last 16 being a zero number and issuedAt; the count then brings the
    // head to 60.
    std::string out = "zlrevo01" + std::string(32, 'A') + std::string(16, '\0');
    // Most significant byte first: 3 becomes 00 00 00 03.
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(serialCount >> (8 * i)));
    return out;
}

// The key count, in the same four-byte order as the serial count in head.
std::string count(uint32_t n) {
    std::string out;
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
    return out;
}

// Each input is well formed up to the field under test, because the parser reports the first
// problem it meets. The cut at 45, for example, leaves 5 of the number's 8 bytes after the 40 of
// magic and authority.
TEST(RevocationList, EveryMalformedFieldIsRefusedSayingWhich) {
    // Not a real signature, which is fine here: parseRevocationList reads these bytes without
    // verifying them.
    const std::string sig(64, 's');
    const std::string key1(32, '\1'), key2(32, '\2');
    const struct {
        std::string bytes;
        std::string error;
    } cases[] = {
        {"", "the revocation list ends inside its magic"},
        {"zlrevo02" + std::string(200, '\0'), "the revocation list does not begin with zlrevo01"},
        {head(0).substr(0, 45), "the revocation list ends inside its number"},
        {head(1000001), "the revocation list holds 1000001 serials (at most 1000000)"},
        {head(3) + "\x01\x02", "the revocation list ends inside its serials"},
        {head(2) + std::string("\x01\x00", 2) + count(0) + sig,
         "serial 2 is not greater than the one before"},
        {head(1) + std::string("\x80\x00", 2) + count(0) + sig,
         "serial 1 is not in its shortest form"},
        {head(1) + std::string(9, '\xff') + "\x02" + count(0) + sig,
         "serial 1 does not fit 64 bits"},
        {head(1) + std::string(10, '\xff') + count(0) + sig, "serial 1 does not fit 64 bits"},
        {head(2) + "\x02" + std::string(9, '\xff') + "\x01" + count(0) + sig,
         "serial 2 does not fit 64 bits"},
        {head(0) + count(100001), "the revocation list holds 100001 keys (at most 100000)"},
        {head(0) + count(2) + key1, "the revocation list ends inside its keys"},
        {head(0) + count(2) + key2 + key1 + sig, "key 2 is not greater than the one before"},
        {head(0) + count(2) + key1 + key1 + sig, "key 2 is not greater than the one before"},
        {head(0) + count(0) + sig.substr(1), "the revocation list ends inside its signature"},
        {head(0) + count(0) + sig + std::string(1, '\0'), "1 bytes follow the signature"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure([&] { parseRevocationList(c.bytes); }), c.error) << c.error;
    }
    // The largest serial there is, in 10 bytes, is taken.
    EXPECT_EQ(parseRevocationList(head(1) + std::string(9, '\xff') + "\x01" + count(0) + sig)
                  .serials.at(0),
              UINT64_MAX);
}

// Also pins the error texts, which number lists from 1 in file order.
TEST(RevocationFile, HoldsOneVerifiedListPerAuthority) {
    const std::string first = signRevocationList(smallList(), fixedAuthority(1));
    RevocationList other;
    other.number = 1;
    other.serials = {99};
    const std::string second = signRevocationList(other, fixedAuthority(2));
    const RevocationFile file = parseRevocationFile(first + second);
    ASSERT_EQ(file.lists.size(), 2u);
    // A file is just its lists' bytes one after another, so plain concatenation must survive the
    // round trip.
    EXPECT_EQ(serializeRevocationFile(file), first + second);
    ASSERT_NE(file.find(fixedAuthority(2).publicKey), nullptr);
    EXPECT_TRUE(file.find(fixedAuthority(2).publicKey)->isRevoked(uint64_t{99}));
    EXPECT_EQ(file.find(fixedAuthority(3).publicKey), nullptr);
    EXPECT_EQ(file.latestIssuedAt(), 1801440000u);
    Certificate c;
    c.authority = fixedAuthority(2).publicKey;
    c.serial = 99;
    EXPECT_TRUE(file.revokes(c));
    // Serial 99 is listed by authority 2 only, so the same serial under authority 1 stays valid.
    c.authority = fixedAuthority(1).publicKey;
    EXPECT_FALSE(file.revokes(c));
    // No bytes at all is a valid file without lists, not an error.
    EXPECT_TRUE(parseRevocationFile("").lists.empty());

    const std::string fp1 = authorityFingerprint(fixedAuthority(1).publicKey);
    // The third list is correctly signed, so it passes verification and fails only on its repeated
    // authority.
    EXPECT_EQ(failure([&] { parseRevocationFile(first + second + first); }),
              "list 3: list 1 is of the same authority " + fp1 + " (one list per authority)");
    // The number ends at byte 48, so byte 50 is inside issuedAt. Any value parses there, which
    // leaves the signature to catch the change.
    std::string forged = second;
    forged[50] = static_cast<char>(forged[50] ^ 1);  // in issuedAt
    EXPECT_EQ(failure([&] { parseRevocationFile(first + forged); }),
              "list 2: the signature is not that of its authority " +
                  authorityFingerprint(fixedAuthority(2).publicKey));
    EXPECT_EQ(failure([&] { parseRevocationFile(first + "zlrevo01"); }),
              "list 2: the revocation list ends inside its authority");
    // One byte over the limit. The size is checked before any content, otherwise the error would
    // be about the magic.
    EXPECT_EQ(failure([&] { parseRevocationFile(std::string(kMaxRevocationFileBytes + 1, 'z')); }),
              "the revocation file is larger than 8388608 bytes");
}

TEST(RevocationFile, HundredThousandEntriesLoadAndLookUpQuickly) {
    RevocationList big;
    big.number = 7;
    // Widened before multiplying, since the products pass 32 bits: the last is about 5 * 10^10.
    // Ascending steps of 1000003 take three varint bytes each.
    for (uint32_t i = 0; i < 50000; ++i) big.serials.push_back(uint64_t{i} * 1000003u);
    for (uint32_t i = 0; i < 50000; ++i) {
        IdentityKey key{};
        // Splitting i over two bytes keeps all 50000 keys distinct: 31337 is 0x7a69, giving 7a and
        // 69.
        key[0] = static_cast<uint8_t>(i >> 8);
        key[1] = static_cast<uint8_t>(i);
        key[31] = 0x5a;
        big.keys.push_back(key);
    }
    const std::string bytes = signRevocationList(big, fixedAuthority(1));
    // Started after signing, so only parsing and the signature check are timed.
    const auto start = std::chrono::steady_clock::now();
    const RevocationFile file = parseRevocationFile(bytes);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(file.lists.size(), 1u);
    const RevocationList& list = file.lists[0];
    EXPECT_EQ(list.serials.size() + list.keys.size(), 100000u);
    EXPECT_TRUE(list.isRevoked(uint64_t{49999} * 1000003u));
    EXPECT_FALSE(list.isRevoked(uint64_t{49999} * 1000003u + 1));
    EXPECT_TRUE(list.isRevoked(big.keys[31337]));
    // Differs from a listed key in its last byte alone, so a lookup comparing just a prefix would
    // wrongly find it.
    IdentityKey absent = big.keys[31337];
    absent[31] = 0x5b;
    EXPECT_FALSE(list.isRevoked(absent));
    // Far from the 100 ms the component needs even under qemu and the sanitizers; the
    // benchmark (bench/revocation_bench.cpp) measures it properly.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 5000);
}

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com
