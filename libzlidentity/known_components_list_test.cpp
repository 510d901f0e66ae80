/*
 * Checks in memory, with no file on disk, how the text of a known-components list is parsed and
 * then searched. Each test builds a text, passes it to parseKnownComponents() and looks at the
 * entries, the warnings and the answers of lookup(), find(), findAll(), covers() and
 * authoritiesFor(). Expected line numbers count every line of the text, comments and blank lines
 * too, so adding a line to a text shifts the numbers checked after it. Warnings are compared word
 * for word, so a change to a message in the parser has to be made here as well.
 */
#include "zlidentity/known_components_list.h"
#include "identity_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace com {
namespace zelto {
namespace management {
namespace {

using test::failure;

// The public keys of RFC 7748, section 6.1, in base64.
const std::string kAlicePublic = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
const std::string kBobPublic = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";
// The public keys of RFC 8032's first two Ed25519 tests, as authority key fields.
const std::string kAuthority = "zelto-ed25519 11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// A second valid key, for showing that authorities are told apart by key and not by the hosts they
// cover.
const std::string kOtherAuthority = "zelto-ed25519 PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";

// Decodes a key the test needs. Bad base64 marks the test as failed but does not stop it, so later
// checks may fail as well.
IdentityKey key(const std::string& base64) {
    IdentityKey k{};
    EXPECT_TRUE(keyFromBase64(base64, k)) << base64;
    return k;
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

    // The capitals differ from the file's spelling, so this finds the entry only if both sides are
    // brought to lower case.
    const KnownLookup same = known.lookup("Gateway-1.Plant.Example", 15903, key(kAlicePublic));
    EXPECT_EQ(same.status, KnownStatus::kKnown);
    EXPECT_EQ(same.line, 2u);

    // A valid key, but the one recorded for the other address: the answer is "changed", with the
    // file, line and key the user should compare.
    const KnownLookup changed = known.lookup("gateway-1.plant.example", 15903, key(kBobPublic));
    EXPECT_EQ(changed.status, KnownStatus::kChanged);
    EXPECT_EQ(changed.fileName, "/home/op/.zelto/known_components");
    EXPECT_EQ(changed.line, 2u);
    EXPECT_EQ(changed.recordedKey, key(kAlicePublic));

    // The host is given without brackets while the file has them, and both must come to the same
    // address.
    EXPECT_EQ(known.lookup("fe80::1", 15904, key(kBobPublic)).status, KnownStatus::kKnown);
    // The wrong key on purpose: a changed entry also reports its line.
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

TEST(KnownComponents, ABadLineIsSkippedWithAWarningNamingItAndTheOthersKept) {
    // A complete and valid rest of a line, so that in the cases using it the address or marker in
    // front is the only fault. Authority lines refuse it for its key type.
    const std::string tail = " zelto-x25519 " + kAlicePublic + "\n";
    // error leaves out the file name in front and the "line is skipped" behind, which are the same
    // for all cases and added in the loop. The first case starts with a comment to show that the
    // number is that of the faulty line, 2, and not of the first one.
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
        {"host:1 zelto-x25519 " + kAlicePublic + " \x1b[2J\n",
         "line 1: unexpected text after the key"},
        {std::string(kMaxIdentityLineBytes + 1, 'h') + "\n", "line 1: longer than 4096 bytes"},
        {"@revoked host:1" + tail, "line 1: unknown marker '@revoked' (@cert-authority)"},
        {"@cert-authority\n", "line 1: no host patterns after @cert-authority"},
        {"@cert-authority *.example\n", "line 1: no key after the host patterns"},
        {"@cert-authority *.example" + tail,
         "line 1: unknown authority key type 'zelto-x25519' (zelto-ed25519)"},
        {"@cert-authority *.example zelto-ed25519 AAAA\n",
         "line 1: the key is not 44 characters of base64 of 32 bytes"},
        // 32 bytes that are no point of the curve (y above the field's prime).
        {"@cert-authority *.example zelto-ed25519 " + std::string(42, '/') + "w=\n",
         "line 1: the key is not an Ed25519 public key"},
        {"@cert-authority !a.example,!b.example " + kAuthority + "\n",
         "line 1: the host patterns are all negated: they cover no host"},
        {"@cert-authority a,,b " + kAuthority + "\n", "line 1: host pattern '' names no host"},
        {"@cert-authority fe80::1 " + kAuthority + "\n",
         "line 1: host pattern 'fe80::1': an IPv6 address must be in brackets, as in "
         "[fe80::*]:15903"},
        {"@cert-authority [gw]:1 " + kAuthority + "\n",
         "line 1: host pattern '[gw]:1': only an IPv6 address is written in brackets"},
        {"@cert-authority [::1]x " + kAuthority + "\n",
         "line 1: host pattern '[::1]x' is not [address] or [address]:port"},
        {"@cert-authority gw:0 " + kAuthority + "\n",
         "line 1: host pattern 'gw:0': port '0' is not a number from 1 to 65535 or *"},
        {"@cert-authority g!w " + kAuthority + "\n",
         "line 1: host pattern 'g!w' holds a character no host name has"},
        {"@cert-authority gw " + kAuthority + " bad\x01comment\n",
         "line 1: the comment holds a control character"},
    };
    // Put after each faulty text to prove that reading goes on past the fault.
    const std::string good = "good:1 zelto-x25519 " + kBobPublic + "\n";
    for (const auto& c : cases) {
        const KnownComponents known = parseKnownComponents(c.text + good, "/k");
        // Shortens the text shown on failure, since one of the cases is longer than 4096 bytes.
        const std::string what = c.text.substr(0, 80);
        // Exactly one warning: a line is given up at its first fault and not reported again for
        // later ones. This has to stop the test, because the next check reads warnings[0].
        ASSERT_EQ(known.warnings.size(), 1u) << what;
        EXPECT_EQ(known.warnings[0],
                  "known-components file /k: " + c.error + "; the line is skipped")
            << what;
        EXPECT_EQ(known.lookup("good", 1, key(kBobPublic)).status, KnownStatus::kKnown) << what;
        // Only the good line may be kept. Authorities are counted too, so a faulty @cert-authority
        // line that was stored in spite of its warning would show here.
        EXPECT_EQ(known.components.size() + known.authorities.size(), 1u) << what;
    }
}

TEST(KnownComponents, AnAddressMayHaveSeveralKeysAndALineTwiceIsHarmless) {
    const std::string alice = " zelto-x25519 " + kAlicePublic + "\n";
    const std::string bob = " zelto-x25519 " + kBobPublic + "\n";
    const KnownComponents known = parseKnownComponents(
        "gw:1" + alice + "gw:1" + alice + "other:1" + bob + "GW:1" + bob, "/k");
    EXPECT_TRUE(known.warnings.empty());
    EXPECT_EQ(known.components.size(), 3u);
    // Each of the two keys is known, and each answer must name its own line, 1 or 4, and not
    // merely the first line of the address.
    for (const auto& [k, line] :
         {std::make_pair(kAlicePublic, 1u), std::make_pair(kBobPublic, 4u)}) {
        const KnownLookup found = known.lookup("gw", 1, key(k));
        EXPECT_EQ(found.status, KnownStatus::kKnown);
        EXPECT_EQ(found.line, line);
        EXPECT_EQ(found.recordedKey, key(k));
    }
    // A newly generated key, which matches neither of the recorded ones.
    const IdentityKey stranger = IdentityKeyPair::generate().publicKey;
    const KnownLookup changed = known.lookup("gw", 1, stranger);
    EXPECT_EQ(changed.status, KnownStatus::kChanged);
    EXPECT_EQ(changed.fileName, "/k");
    // With a changed key all entries of the address are handed over, in file order and without the
    // one for other:1, so that a message can name both lines.
    ASSERT_EQ(changed.recorded.size(), 2u);
    EXPECT_EQ(changed.recorded[0].key, key(kAlicePublic));
    EXPECT_EQ(changed.recorded[1].key, key(kBobPublic));
    EXPECT_EQ(linesText(changed.recorded), "lines 1 and 4");
    EXPECT_EQ(known.findAll("gw", 1).size(), 2u);
    // find() stops at the first entry even though the address has two.
    EXPECT_EQ(known.find("gw", 1)->line, 1u);
}

TEST(KnownComponents, PastTheEntryLimitTheRestIsSkippedWithOneWarning) {
    std::string text = "bad line\n# comment\n";
    // Five entries too many, to show that the lines past the limit share one warning. The faulty
    // first line and the comment are not entries and must not count towards the limit.
    for (uint32_t n = 0; n < kMaxListedKeys + 5; ++n) {
        text += "h" + std::to_string(n) + ":1 zelto-x25519 " + kAlicePublic + "\n";
        // A line listed twice is no entry of its own.
        if (n == 0) text += "h0:1 zelto-x25519 " + kAlicePublic + "\n";
    }
    const KnownComponents known = parseKnownComponents(text, "/k");
    EXPECT_EQ(known.components.size(), kMaxListedKeys);
    // The first warning is for "bad line", the second for the limit.
    ASSERT_EQ(known.warnings.size(), 2u);
    EXPECT_EQ(known.warnings[1],
              "known-components file /k: line 10004: more than 10000 entries; "
              "this line and the lines after it are skipped");
    EXPECT_EQ(known.lookup("h9999", 1, key(kAlicePublic)).status, KnownStatus::kKnown);
    EXPECT_EQ(known.lookup("h10000", 1, key(kAlicePublic)).status, KnownStatus::kUnknown);
}

TEST(KnownComponents, AuthorityPatternsCoverHostsAndPortsAsKnownHostsDoes) {
    // Each row is one pattern list asked about one host and port. The two negated rows for
    // gw-9.example:15903 show that the exclusion holds for its own port only and works in front of
    // the wider pattern too. The last row has many stars and no match, which would take very long
    // if each star were tried again from the start.
    const struct {
        const char* patterns;
        const char* host;
        uint16_t port;
        bool covered;
    } cases[] = {
        {"*", "anything.example", 15903, true},
        {"*.plant.example", "GW-1.Plant.Example", 1, true},
        {"*.plant.example", "plant.example", 1, false},
        {"gw-?.plant.example", "gw-7.plant.example", 1, true},
        {"gw-?.plant.example", "gw-17.plant.example", 1, false},
        {"*.plant.example:15903", "gw.plant.example", 15903, true},
        {"*.plant.example:15903", "gw.plant.example", 15904, false},
        {"*.plant.example:*", "gw.plant.example", 15904, true},
        {"*.example,!gw-9.example", "gw-9.example", 1, false},
        {"*.example,!gw-9.example", "gw-8.example", 1, true},
        {"!gw-9.example:15903,*.example", "gw-9.example", 15904, true},
        {"!gw-9.example:15903,*.example", "gw-9.example", 15903, false},
        {"[fe80::*]:15903", "fe80::1", 15903, true},
        {"[fe80::*]:15903", "[FE80::1]", 15903, true},
        {"[fe80::*]", "fe81::1", 15903, false},
        {"10.0.*", "10.0.3.4", 1, true},
        {"a*b*c*d*e*f*g", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab",
         1, false},
    };
    for (const auto& c : cases) {
        const KnownComponents known = parseKnownComponents(
            std::string("@cert-authority ") + c.patterns + " " + kAuthority + " fleet CA\n", "/k");
        // The message reads warnings[0] though the list should be empty. That is fine, as the
        // streamed part is evaluated only when the assertion fails, and then there is a warning.
        ASSERT_TRUE(known.warnings.empty()) << c.patterns << ": " << known.warnings[0];
        ASSERT_EQ(known.authorities.size(), 1u);
        EXPECT_EQ(known.authorities[0].covers(c.host, c.port), c.covered)
            << c.patterns << " " << c.host << ":" << c.port;
        // Asked through the whole list, the same question must give the same answer: one authority
        // if covered, none if not.
        EXPECT_EQ(known.authoritiesFor(c.host, c.port).size(), c.covered ? 1u : 0u);
    }
}

TEST(KnownComponents, AuthoritiesForNamesEachCoveringKeyOnceAndAtMost64Lines) {
    std::string text = "@cert-authority *.a.example " + kAuthority + " first\n" +
                       "@cert-authority *.a.example " + kAuthority + " first\n" +
                       "@cert-authority gw.a.example " + kAuthority + " again\n" +
                       "@cert-authority * " + kOtherAuthority + "\n" +
                       "gw.a.example:1 zelto-x25519 " + kAlicePublic + "\n";
    KnownComponents known = parseKnownComponents(text, "/k");
    EXPECT_TRUE(known.warnings.empty());
    EXPECT_EQ(known.authorities.size(), 3u);
    const std::vector<const ComponentAuthority*> found = known.authoritiesFor("gw.a.example", 1);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]->line, 1u);
    EXPECT_EQ(found[0]->comment, "first");
    // RFC 8032's first test key, d75a9801...511a.
    EXPECT_EQ(found[0]->publicKey[0], 0xd7);
    EXPECT_EQ(found[0]->publicKey[31], 0x1a);
    EXPECT_EQ(found[1]->line, 4u);
    // An address covered by authorities can still have a pin of its own, and lookup() looks at
    // pins only.
    EXPECT_EQ(known.lookup("gw.a.example", 1, key(kAlicePublic)).status, KnownStatus::kKnown);

    text.clear();
    // One line more than the limit. They share a key but each names another host, so their texts
    // differ and none is dropped as a repeat.
    for (std::size_t n = 0; n < kMaxComponentAuthorities + 1; ++n) {
        text += "@cert-authority h" + std::to_string(n) + " " + kAuthority + "\n";
    }
    // Assigning a new list ends the life of the old entries, so the pointers in found must not be
    // used from here on.
    known = parseKnownComponents(text, "/k");
    // The first 64 lines stay and only the 65th is refused, with a warning of its own.
    EXPECT_EQ(known.authorities.size(), kMaxComponentAuthorities);
    ASSERT_EQ(known.warnings.size(), 1u);
    EXPECT_EQ(known.warnings[0],
              "known-components file /k: line 65: more than 64 authority lines; the line is "
              "skipped");
}

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com
