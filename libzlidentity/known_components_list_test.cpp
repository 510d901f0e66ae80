#include "zlidentity/known_components_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace com {
namespace zelto {
namespace management {
namespace {

// The public keys of RFC 7748, section 6.1, in base64.
const std::string kAlicePublic = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
const std::string kBobPublic = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";

IdentityKey key(const std::string& base64) {
    IdentityKey k{};
    EXPECT_TRUE(keyFromBase64(base64, k)) << base64;
    return k;
}

template <typename F>
std::string failure(F parse) {
    try {
        parse();
    } catch (const IdentityError& e) {
        return e.what();
    }
    return "(no error)";
}

const std::string kKnown =
    "# pinned components\n"
    "gateway-1.plant.example:15903 zelto-x25519 " +
    kAlicePublic +
    "\r\n"
    "\n"
    "[fe80::1]:15904 zelto-x25519 " +
    kBobPublic + "\n";

TEST(KnownComponents, LookupSaysKnownUnknownOrChangedWithFileAndLine) {
    const KnownComponents known = parseKnownComponents(kKnown, "/home/op/.zelto/known_components");
    ASSERT_EQ(known.components.size(), 2u);

    const KnownLookup same = known.lookup("Gateway-1.Plant.Example", 15903, key(kAlicePublic));
    EXPECT_EQ(same.status, KnownStatus::kKnown);
    EXPECT_EQ(same.line, 2u);

    const KnownLookup changed = known.lookup("gateway-1.plant.example", 15903, key(kBobPublic));
    EXPECT_EQ(changed.status, KnownStatus::kChanged);
    EXPECT_EQ(changed.fileName, "/home/op/.zelto/known_components");
    EXPECT_EQ(changed.line, 2u);
    EXPECT_EQ(changed.recordedKey, key(kAlicePublic));

    EXPECT_EQ(known.lookup("fe80::1", 15904, key(kBobPublic)).status, KnownStatus::kKnown);
    EXPECT_EQ(known.lookup("fe80::1", 15904, key(kAlicePublic)).line, 4u);
    // Another port of a known host is another component.
    EXPECT_EQ(known.lookup("gateway-1.plant.example", 15904, key(kAlicePublic)).status,
              KnownStatus::kUnknown);
    EXPECT_EQ(known.lookup("gateway-2", 15903, key(kAlicePublic)).status, KnownStatus::kUnknown);
}

TEST(KnownComponents, AcceptNewLineParsesBackToTheSameEntry) {
    EXPECT_EQ(componentAddress("::1", 15903), "[::1]:15903");
    EXPECT_EQ(componentAddress("Host.Example", 1), "host.example:1");
    const std::string line = knownComponentLine("::1", 15903, key(kBobPublic));
    EXPECT_EQ(line, "[::1]:15903 zelto-x25519 " + kBobPublic + "\n");
    const KnownComponents known = parseKnownComponents(kKnown + line, "f");
    EXPECT_EQ(known.lookup("::1", 15903, key(kBobPublic)).status, KnownStatus::kKnown);
    EXPECT_EQ(known.lookup("::1", 15903, key(kBobPublic)).line, 5u);
}

TEST(KnownComponents, OneBadLineRefusesTheWholeFileNamingTheLine) {
    const std::string tail = " zelto-x25519 " + kAlicePublic + "\n";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"# c\nhost" + tail, "line 2: 'host' is not host:port"},
        {":15903" + tail, "line 1: ':15903' is not host:port"},
        {"::1:15903" + tail, "line 1: an IPv6 address must be in brackets, as in [::1]:15903"},
        {"[::1]" + tail, "line 1: '[::1]' is not [address]:port"},
        {"[]:15903" + tail, "line 1: '[]:15903' is not [address]:port"},
        {"[#gateway]:15903" + tail,
         "line 1: '[#gateway]:15903': only an IPv6 address is written in brackets"},
        {"[gateway-1]:15903" + tail,
         "line 1: '[gateway-1]:15903': only an IPv6 address is written in brackets"},
        {"host:0" + tail, "line 1: port '0' is not a number from 1 to 65535"},
        {"host:65536" + tail, "line 1: port '65536' is not a number from 1 to 65535"},
        {"host:+80" + tail, "line 1: port '+80' is not a number from 1 to 65535"},
        {"host:" + tail, "line 1: port '' is not a number from 1 to 65535"},
        {"host:1\n", "line 1: no key after the address"},
        {"host:1 ssh-ed25519 " + kAlicePublic + "\n",
         "line 1: unknown key type 'ssh-ed25519' (zelto-x25519)"},
        {"host:1 zelto-x25519 \n", "line 1: no key after the type"},
        {"host:1 zelto-x25519 AAAA\n",
         "line 1: the key is not 44 characters of base64 of 32 bytes"},
        {"host:1 zelto-x25519 " + kAlicePublic + " trailing words\n",
         "line 1: unexpected text after the key"},
        {"Host:1" + tail + "host:1" + tail, "line 2: host:1 is already listed on line 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure([&] { parseKnownComponents(c.text, "f"); }), c.error) << c.text;
    }
}

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com
