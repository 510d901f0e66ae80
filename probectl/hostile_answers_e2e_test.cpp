// probectl as a whole process against a component that completes the handshake, with and
// without a key, and then answers in shapes meant to hurt it: what it costs probectl, and what
// probectl shows.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_component.h"
#include "process.h"
#include "zlidentity/identity.h"
#include "zlidentity/identity_file.h"
#include "zlwire/codec.h"
#include "zlwire/messages.h"

namespace com {
namespace zelto {
namespace management {
namespace {

// The most probectl may hold at once, whatever an answer within the limits looks like.
constexpr long kMostResidentKiB = 16 * 1024;

// The hostile component's key pair; a keyed run's client pins its public key.
const noise::KeyPair& componentKeys() {
    static const noise::KeyPair kPair = noise::KeyPair::generate();
    return kPair;
}

// The answer's payload to a request, written byte by byte.
using Answer = std::function<std::string(const Request&)>;

// A component that completes the handshake (with its key when `keyed`), then answers every
// request, those of the first flight first, with `answer` until the client leaves.
FakeComponent::Script answering(bool keyed, Answer answer) {
    return [keyed, answer = std::move(answer)](FakePeer& peer) {
        if (keyed ? !authenticate(peer, componentKeys()) : !welcome(peer)) return;
        for (;;) {
            Request request;
            std::string error;
            if (!parseRequest(peer.receive(), request, error)) return;
            peer.sendPayload(answer(request));
        }
    };
}

// A successful answer whose result is `result`, a JSON text, padded with blanks to `size` bytes
// when it is shorter.
std::string resultPayload(uint32_t id, const std::string& result,
                          std::size_t size = kMaxFrameBytes) {
    std::string payload =
        "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"type\":\"response\",\"result\":" + result;
    if (payload.size() + 1 < size) payload.append(size - payload.size() - 1, ' ');
    return payload + "}";
}

// `count` copies of `element`, separated by commas.
std::string repeated(const std::string& element, std::size_t count) {
    std::string out;
    out.reserve(count * (element.size() + 1));
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        out += element;
    }
    return out;
}

// An object of `count` members, each an empty object under its own key.
std::string members(std::size_t count) {
    std::string out = "{";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        out += "\"" + std::to_string(i) + "\":{}";
    }
    return out + "}";
}

// The values an answer may hold besides its result's elements: the message, its four members.
constexpr std::size_t kAroundResult = 5;
const std::size_t kMostElements = kMaxAnswerValues - kAroundResult;

class HostileAnswers : public testing::Test {
  protected:
    // probectl with `args` against `fake`, with the key when `keyed`.
    zltest::Result probectl(const FakeComponent& fake, std::vector<std::string> args, bool keyed) {
        zltest::RunOptions o;
        o.setEnv = {"LC_ALL=C", "ZL_MANAGEMENT_TIMEOUT=30"};
        if (keyed) {
            // The client's own key pair, and the component pinned under the address probectl
            // uses by default.
            const std::string key = dir_.file("id_zelto");
            if (::access(key.c_str(), F_OK) != 0) {
                writeKeyPairFiles(key, noise::KeyPair::generate(), "hostile test");
            }
            zltest::writeFile(
                dir_.file("known_components"),
                knownComponentLine("localhost", fake.port(), componentKeys().publicKey));
            o.setEnv.push_back("ZL_MANAGEMENT_KEY_FILE=" + key);
            o.setEnv.push_back("ZL_KNOWN_COMPONENTS_FILE=" + dir_.file("known_components"));
        } else {
            o.unsetEnv = {"ZL_MANAGEMENT_KEY_FILE"};
        }
        args.insert(args.begin(), {"-p", std::to_string(fake.port())});
        return zltest::run(zltest::programPath("probectl/probectl"), args, o);
    }

    std::string at(const FakeComponent& fake) const {
        return "localhost:" + std::to_string(fake.port());
    }

    zltest::TempDir dir_;
};

// Every answer of 1 MiB whose tree would be large: beyond the bound on values it is refused
// before it is parsed; at the bound it is parsed and found of the wrong shape. Either way the
// call fails (status 2) and probectl's peak stays small.
TEST_F(HostileAnswers, AnswerOfManyValuesCostsLittleMemory) {
    const std::string tooMany =
        "bad message from the component at @: message holds more than 32768 values";
    const std::string notAText = "bad answer from the component at @ to getName: expected a text";
    const std::string notInfo =
        "bad answer from the component at @ to getInfo: info entry lacks "
        "a valid \"key\" or \"value\"";
    struct Case {
        const char* name;
        std::string option;
        std::string result;  // padded to a whole frame
        std::string failure;
    } const cases[] = {
        {"empty objects filling the frame", "-N",
         "[" + repeated("{}", (kMaxFrameBytes - 80) / 3) + "]", tooMany},
        {"empty arrays filling the frame", "-N",
         "[" + repeated("[]", (kMaxFrameBytes - 80) / 3) + "]", tooMany},
        {"an info value holding empty objects", "-I",
         R"({"category":"c","tuples":[{"key":"k","value":[)" +
             repeated("{}", (kMaxFrameBytes - 120) / 3) + "]}]}",
         tooMany},
        {"the most empty objects", "-N", "[" + repeated("{}", kMostElements) + "]", notAText},
        {"the most empty texts", "-N", "[" + repeated("\"\"", kMostElements) + "]", notAText},
        {"the most members", "-N", members(kMostElements), notAText},
        {"an info value holding the most empty objects", "-I",
         R"({"category":"c","tuples":[{"key":"k","value":[)" + repeated("{}", kMostElements - 5) +
             "]}]}",
         notInfo},
    };
    for (const bool keyed : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (keyed ? ", with a key" : ", without a key"));
            ASSERT_LE(resultPayload(1, c.result, 0).size(), kMaxFrameBytes);
            FakeComponent fake(
                answering(keyed, [&](const Request& r) { return resultPayload(r.id, c.result); }));
            std::vector<std::string> args = {c.option};
            if (c.option == "-I") args.push_back("c");
            const zltest::Result r = probectl(fake, args, keyed);
            EXPECT_EQ(r.exitCode, 2) << r.err;
            std::string failure = c.failure;
            failure.replace(failure.find('@'), 1, at(fake));
            EXPECT_NE(r.err.find(failure), std::string::npos) << r.err;
            // Under an emulator the figure is the emulator's own, under the sanitizers mostly
            // their shadow memory's.
            if (!zltest::underEmulator() && !zltest::kSanitized) {
                EXPECT_LE(r.maxRssKiB, kMostResidentKiB);
            }
        }
    }
}

// A NUL in a text: where probectl shows the text (a request's answer, the host name) it is
// shown, as other control characters are; where the library would hand out a C string cut at
// the NUL (the name, info) the call fails, so that nothing is shown as complete that is not.
TEST_F(HostileAnswers, NulInATextIsShownOrTheCallFails) {
    FakeComponent fake(
        answering(false,
                  [](const Request& r) {
                      if (r.op == "getInfo") {
                          return resultPayload(
                              r.id, R"({"category":"c","tuples":[{"key":"k","value":"v\u0000w"}]})",
                              0);
                      }
                      return resultPayload(r.id, R"("zlsample\u0000hidden")", 0);
                  }),
        "127.0.0.1", 2);
    const std::string nul = "a text holds a NUL character";

    const zltest::Result text = probectl(fake, {"-N", "-H", "-I", "c", "-r", "echo"}, false);
    EXPECT_EQ(text.exitCode, 2);
    EXPECT_EQ(text.out, "Hostname:          zlsample\\x00hidden\nzlsample\\x00hidden\n");
    EXPECT_EQ(text.err, "Component name:    Get component name: bad answer from the component at " +
                            at(fake) + " to getName: " + nul +
                            "\nGet info: bad answer from the "
                            "component at " +
                            at(fake) + " to getInfo: " + nul + "\n");

    const zltest::Result json =
        probectl(fake, {"--json", "-N", "-H", "-I", "c", "-r", "echo"}, false);
    EXPECT_EQ(json.exitCode, 2);
    EXPECT_NE(json.out.find(R"("hostname": "zlsample\u0000hidden")"), std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find(R"("request": "zlsample\u0000hidden")"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(R"("name": null)"), std::string::npos) << json.out;
    EXPECT_EQ(json.out.find("\"zlsample\""), std::string::npos) << json.out;
    EXPECT_NE(json.err.find("to getName: " + nul), std::string::npos) << json.err;
}

// The answers to --setLogFile and --reopenLog, and their failures, are shown with their control
// characters as escapes: a component cannot retitle or steer the operator's terminal through them.
TEST_F(HostileAnswers, LogFileAnswersShowControlCharactersAsEscapes) {
    const std::string title = R"(\u001b]0;owned\u0007)";
    // Each answer, or failure, names the request it belongs to.
    const std::string shown = "\\x1b]0;owned\\x07\n";
    const std::string answers = "setLogFile " + shown + "reopenLog " + shown;
    const std::string failures =
        "Set log file: setLogFile " + shown + "Reopen log file: reopenLog " + shown;
    for (const bool ok : {true, false}) {
        SCOPED_TRACE(ok ? "answers" : "failures");
        FakeComponent fake(answering(true, [&](const Request& r) {
            const std::string text =
                "\"" + r.args.value("requestType", std::string()) + " " + title + "\"";
            return "{\"id\":" + std::to_string(r.id) + ",\"type\":\"response\"," +
                   (ok ? "\"ok\":true,\"result\":" : "\"ok\":false,\"error\":") + text + "}";
        }));
        const zltest::Result r = probectl(fake, {"--setLogFile", "x.log", "--reopenLog"}, true);
        EXPECT_EQ(r.exitCode, ok ? 0 : 2) << r.err;
        EXPECT_EQ(r.out, ok ? answers : "");
        EXPECT_EQ(r.err, ok ? "" : failures);
    }
}

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com
