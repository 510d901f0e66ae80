// The certified-components cache: damaged lines skipped, the most recent first, the oldest
// dropped past the limit, and files replaced whole even when runs write at once.
#include "zlidentity/certified_components.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace com {
namespace zelto {
namespace management {
namespace {

// Base64 of a few bytes that stand in for a certificate: the cache does not read them.
std::string cert(uint32_t n) {
    // The four endings cover two, one and no padding characters. The run of 'A' groups in front
    // varies the length: cert(7) is one group, since 7 / 4 is 1, followed by texts[3],
    // "AAAAzlcert01".
    const std::string texts[] = {"AAEC", "AAECAw==", "AAECAwQ=", "zlcert01"};
    return std::string(4 * (n / 4 % 50), 'A') + texts[n % 4];
}

// The type is spelled out here instead of taken from kCertificateType, so a change of the format
// on disk makes these tests fail.
std::string cacheLine(const std::string& address, const std::string& base64) {
    return address + " zelto-x25519-cert " + base64 + "\n";
}

// Each case puts one bad line after a good one, which shows that the damage stays within its line
// and that the warning gives the right number.
TEST(CertifiedComponents, ADamagedLineIsSkippedWithAWarningAndTheRestKept) {
    const struct {
        std::string line;
        std::string why;
    } cases[] = {
        {"gw:1 zelto-x25519 AAEC\n", "not '<host:port> zelto-x25519-cert <base64>'"},
        {"gw:1 zelto-x25519-cert\n", "not '<host:port> zelto-x25519-cert <base64>'"},
        {"gw:1 zelto-x25519-cert AAEC more\n", "not '<host:port> zelto-x25519-cert <base64>'"},
        {"GW:1 zelto-x25519-cert AAEC\n", "'GW:1' is not host:port as written here"},
        {"::1:1 zelto-x25519-cert AAEC\n", "'::1:1' is not host:port as written here"},
        {"gw:0 zelto-x25519-cert AAEC\n", "'gw:0' is not host:port as written here"},
        {"gw:1 zelto-x25519-cert AAE\n", "the certificate is not base64 of 1 to 16384 bytes"},
        {"gw:1 zelto-x25519-cert AAF=\n", "the certificate is not base64 of 1 to 16384 bytes"},
        {"gw:1 zelto-x25519-cert AA-C\n", "the certificate is not base64 of 1 to 16384 bytes"},
        {"gw:1 zelto-x25519-cert " + std::string(4 * 5462, 'A') + "\n",
         "the certificate is not base64 of 1 to 16384 bytes"},
        {"other:1 zelto-x25519-cert AAEC\n", "other:1 is cached on an earlier line"},
    };
    for (const auto& c : cases) {
        const CertifiedComponents cache =
            parseCertifiedComponents(cacheLine("other:1", cert(1)) + c.line, "/c");
        // The line is cut to 60 characters in the message because one case is more than 21000
        // characters long.
        ASSERT_EQ(cache.warnings.size(), 1u) << c.line.substr(0, 60);
        EXPECT_EQ(cache.warnings[0],
                  "certified-components file /c: line 2: " + c.why + "; the line is skipped");
        ASSERT_EQ(cache.entries.size(), 1u);
        // In the last case the second line repeats other:1 with "AAEC", so finding cert(1),
        // "AAECAw==", shows that the earlier line wins. The capital letter checks that the lookup
        // puts the host in the cache's spelling.
        EXPECT_EQ(cache.find("Other", 1)->certificate, cert(1));
        EXPECT_EQ(cache.find("gw", 1), nullptr);
    }
    // The largest certificate is taken; IPv6 addresses are written in brackets.
    const std::string largest = std::string(4 * 5461, 'A') + "AA==";
    // 5461 groups give 16383 bytes and "AA==" gives one more, exactly the limit of 16384. The
    // blank line in front and the lone "\r\n" behind must pass without a warning.
    const CertifiedComponents cache =
        parseCertifiedComponents("\n" + cacheLine("[::1]:15903", largest) + "\r\n", "/c");
    // The message is built only when the check fails, so warnings[0] is not touched while the list
    // is empty.
    EXPECT_TRUE(cache.warnings.empty()) << cache.warnings[0];
    ASSERT_NE(cache.find("::1", 15903), nullptr);
    EXPECT_EQ(cache.find("::1", 15903)->certificate, largest);
}

TEST(CertifiedComponents, AnEntryGoesFirstAndTheOldestFallOffPastTheLimit) {
    std::string text;
    // Makes h0 to h10002, three lines too many. The first 10000 are kept, up to h9999, and one
    // warning stands for all three left out.
    for (uint32_t n = 0; n < kMaxCertifiedComponents + 3; ++n) {
        text += cacheLine("h" + std::to_string(n) + ":1", cert(n));
    }
    const CertifiedComponents full = parseCertifiedComponents(text, "/c");
    EXPECT_EQ(full.entries.size(), kMaxCertifiedComponents);
    ASSERT_EQ(full.warnings.size(), 1u);
    EXPECT_EQ(full.warnings[0],
              "certified-components file /c: line 10001: more than 10000 lines; "
              "this line and the lines after it are skipped");

    // h5 is already cached, so it moves to the front with its new certificate and its old line
    // goes. The count stays at 10000 and h9999 keeps its place at the end.
    const std::string again = formatCertifiedComponents(full, {"h5:1", cert(7)});
    const CertifiedComponents moved = parseCertifiedComponents(again, "/c");
    EXPECT_TRUE(moved.warnings.empty());
    ASSERT_EQ(moved.entries.size(), kMaxCertifiedComponents);
    EXPECT_EQ(moved.entries[0].address, "h5:1");
    EXPECT_EQ(moved.entries[0].certificate, cert(7));
    EXPECT_EQ(moved.entries[1].address, "h0:1");
    EXPECT_EQ(moved.entries.back().address, "h9999:1");

    // A new address takes the first of the 10000 places, so h9999, the last in the file, falls off
    // and h9998 becomes the last.
    const std::string added = formatCertifiedComponents(full, {"new:1", cert(1)});
    const CertifiedComponents grown = parseCertifiedComponents(added, "/c");
    EXPECT_EQ(grown.entries.size(), kMaxCertifiedComponents);
    EXPECT_EQ(grown.entries[0].address, "new:1");
    EXPECT_EQ(grown.entries.back().address, "h9998:1");

    // The formatter throws where the parser would warn: a capital letter is not the cache's
    // spelling, and the 'B' of "AB==" sets a bit that belongs to no byte.
    EXPECT_THROW(formatCertifiedComponents(full, {"New:1", cert(1)}), IdentityError);
    EXPECT_THROW(formatCertifiedComponents(full, {"new:1", "AB=="}), IdentityError);
}

TEST(CertifiedComponentsFile, RunsWritingAtOnceMayLoseAnUpdateButNeverMixFiles) {
    zltest::TempDir dir;
    const std::string path = dir.file(".zelto/certified_components");
    // The folder does not exist yet either, so this covers the missing-folder case; the first
    // record below then creates it.
    EXPECT_TRUE(readCertifiedComponentsFile(path).entries.empty());
    recordCertifiedComponent(path, {"gw:1", cert(1)});
    recordCertifiedComponent(path, {"gw:2", cert(2)});
    recordCertifiedComponent(path, {"gw:1", cert(3)});
    // Recording gw:1 again replaces its line and brings it to the front, so two lines remain after
    // three records.
    EXPECT_EQ(zltest::readFile(path), cacheLine("gw:1", cert(3)) + cacheLine("gw:2", cert(2)));

    std::vector<std::thread> writers;
    for (uint32_t w = 0; w < 4; ++w) {
        // Each writer uses addresses of its own, so no two threads record the same entry. The port
        // is i + 1 because port 0 is refused.
        writers.emplace_back([&, w] {
            for (uint32_t i = 0; i < 25; ++i) {
                recordCertifiedComponent(
                    path, {"w" + std::to_string(w) + ":" + std::to_string(i + 1), cert(i)});
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    const CertifiedComponents cache = readCertifiedComponentsFile(path);
    // A line cut short or mixed with another would be skipped with a warning, so an empty list is
    // the test for whole files. Lost updates are allowed, so the full 102 entries, two from before
    // and 4 times 25, are not asked for.
    EXPECT_TRUE(cache.warnings.empty());
    EXPECT_GE(cache.entries.size(), 25u);
    // Each writer's last entry is there unless another's replacement hid it; every line is whole.
    for (const CertifiedComponent& entry : cache.entries) {
        EXPECT_FALSE(entry.certificate.empty());
    }
    // No temporary file is left beside it.
    DIR* folder = ::opendir(dir.file(".zelto").c_str());
    ASSERT_NE(folder, nullptr);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder)) {
        // Leaves out "." and ".." only. Temporary files start with a dot as well, but their second
        // character sorts after '.', so one left behind would be listed.
        if (entry->d_name[0] != '.' || entry->d_name[1] > '.') names.push_back(entry->d_name);
    }
    ::closedir(folder);
    EXPECT_EQ(names, std::vector<std::string>{"certified_components"});
}

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com
