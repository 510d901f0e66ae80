#include "metrics_report.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "action_fixture.h"
#include "atomic_file.h"
#include "process.h"

namespace {

using probectl_test::ActionBlock;
using probectl_test::Failure;
using probectl_test::StreamCapture;

// The wall clock of the reports under test: 2026-12-18T14:02:06.123Z.
constexpr int64_t kWallMs = 1797604926123;
int64_t wallMs = kWallMs;
int64_t fixedWallClock() {
    return wallMs;
}

// The action block with --metrics, as the run performs it.
class MetricsReportTest : public ActionBlock {
  protected:
    void SetUp() override {
        ActionBlock::SetUp();
        wallMs = kWallMs;
    }
    std::string metricsFor(const std::vector<std::string>& args) {
        parse(args);
        run.metrics = &report.emplace(options.host, options.port, &fixedWallClock);
        perform();
        return withoutDuration(report->text());
    }
    // The probe's duration is the one value a test cannot know: checked for its shape, then cut.
    static std::string withoutDuration(const std::string& text) {
        static const std::regex kDuration(
            R"(# HELP zelto_probe_duration_seconds [^\n]*\n# TYPE zelto_probe_duration_seconds gauge\n)"
            R"(zelto_probe_duration_seconds\{(.*)\} ([0-9.e-]+)\n$)");
        std::smatch m;
        EXPECT_TRUE(std::regex_search(text, m, kDuration)) << text;
        if (m.empty()) return text;
        EXPECT_LT(std::stod(m[2].str()), 10.0);
        return m.prefix().str() + "duration{" + m[1].str() + "}\n";
    }
    std::optional<MetricsReport> report;
};

std::string family(const std::string& name, const std::string& help) {
    return "# HELP " + name + " " + help + "\n# TYPE " + name + " gauge\n";
}

TEST_F(MetricsReportTest, EveryValueRawInBaseUnitsWithTheTargetsLabels) {
    fake.connections.senders.resize(2);
    fake.connections.receivers.resize(1);
    fake.pmemory = 2.75;
    const std::string got = metricsFor({"--metrics", "-a", "-d", "-n", "dev1", "-p", "15904"});
    EXPECT_EQ(capture.out(), "");
    EXPECT_EQ(capture.err(), "");
    EXPECT_EQ(run.exitStatus, 0);
    const std::string t = R"({host="dev1",port="15904")";
    std::string levels;
    for (const char* level : {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "CRIT", "OFF"}) {
        levels += "zelto_component_log_level" + t + ",level=\"" + level + "\"} " +
                  (std::string(level) == "WARN" ? "1" : "0") + "\n";
    }
    const std::string expected =
        family("zelto_component_up",
               "1 when the component answered the probe, 0 when it could not be reached.") +
        "zelto_component_up" + t + "} 1\n" +
        family("zelto_component_deep_ping_healthy",
               "1 when the component's deep ping found it healthy, 0 when it found a fault.") +
        "zelto_component_deep_ping_healthy" + t + "} 1\n" +
        family("zelto_component_uptime_seconds", "Time since the component started.") +
        "zelto_component_uptime_seconds" + t + "} 98.765\n" +
        family("zelto_component_start_time_seconds",
               "When the component started, since the epoch: the probe's wall clock less the "
               "component's uptime.") +
        "zelto_component_start_time_seconds" + t + "} 1797604827.358\n" +
        family("zelto_component_resident_memory_bytes",
               "Resident memory of the component's process.") +
        "zelto_component_resident_memory_bytes" + t + "} 2883584\n" +
        family("zelto_component_virtual_memory_bytes",
               "Virtual memory of the component's process.") +
        "zelto_component_virtual_memory_bytes" + t + "} 537133056\n" +
        family("zelto_component_senders", "Senders connected to the component.") +
        "zelto_component_senders" + t + "} 2\n" +
        family("zelto_component_receivers", "Receivers connected to the component.") +
        "zelto_component_receivers" + t + "} 1\n" +
        family("zelto_component_log_level",
               "1 for the level the component logs at, 0 for the other levels.") +
        levels +
        family("zelto_component_info",
               "The component's IDs and the texts it reports about itself, as labels; always 1.") +
        "zelto_component_info" + t +
        R"(,name="alpha",type="sample",physical_id="11",logical_id="18446744073709551615",)"
        R"(component_version="2.1",product_version="7.0",)"
        R"(build="b99",platform="linux-armhf"} 1)" +
        "\n" +
        family("zelto_probe_failed_actions",
               "Actions of the probe that the component answered with an error.") +
        "zelto_probe_failed_actions" + t + "} 0\n" + "duration" + t + "}\n";
    EXPECT_EQ(got, expected);
}

// Values are the component's own, not rounded: what the text reads back as is what was sent.
TEST_F(MetricsReportTest, ValuesReadBackExactly) {
    const struct {
        uint64_t uptimeMs;
        double megabytes;
        const char* uptime;
    } cases[] = {
        {0, 0.0, "0"},
        {1000, 1234567.8, "1"},
        {1, 0.1, "0.001"},
        {18446744073709551615ull, 1e300, "18446744073709551.615"},
    };
    for (const auto& c : cases) {
        fake.uptime = c.uptimeMs;
        fake.vmemory = c.megabytes;
        const std::string got = metricsFor({"--metrics", "-M", "-Vm"});
        std::smatch m;
        ASSERT_TRUE(std::regex_search(got, m, std::regex(R"(uptime_seconds\{[^}]*\} (\S+))")));
        EXPECT_EQ(m[1].str(), c.uptime);
        ASSERT_TRUE(
            std::regex_search(got, m, std::regex(R"(virtual_memory_bytes\{[^}]*\} (\S+))")));
        EXPECT_EQ(std::stod(m[1].str()), c.megabytes * 1024 * 1024) << m[1].str();
    }
}

// The start time is the wall clock when the answers came less the uptime, exactly, past 2038 and
// 2106 too; never before the epoch (an unset clock, an uptime that is no uptime).
TEST_F(MetricsReportTest, StartTimeIsTheWallClockLessTheUptime) {
    const struct {
        int64_t wall;
        uint64_t uptimeMs;
        const char* start;  // nullptr: absent
    } cases[] = {
        {kWallMs, 98765, "1797604827.358"},
        {kWallMs, 0, "1797604926.123"},
        {kWallMs, 1797604926123, "0"},
        {4294967296500, 500, "4294967296"},
        {7258118400000, 86400001, "7258031999.999"},
        {kWallMs, 1797604926124, nullptr},
        {kWallMs, 18446744073709551615ull, nullptr},
        {-1, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uptimeMs);
        wallMs = c.wall;
        fake.uptime = c.uptimeMs;
        const std::string got = metricsFor({"--metrics", "-M"});
        std::smatch m;
        const bool found = std::regex_search(
            got, m, std::regex(R"(\nzelto_component_start_time_seconds\{[^}]*\} (\S+)\n)"));
        if (c.start == nullptr) {
            EXPECT_FALSE(found) << got;
            EXPECT_EQ(got.find("start_time"), std::string::npos) << got;
        } else {
            ASSERT_TRUE(found) << got;
            EXPECT_EQ(m[1].str(), c.start);
        }
        // The uptime is written whatever the clock says.
        EXPECT_NE(got.find("zelto_component_uptime_seconds{"), std::string::npos) << got;
    }
    // No uptime asked for, no start time.
    EXPECT_EQ(metricsFor({"--metrics", "-N", "-Y"}).find("start_time"), std::string::npos);
}

// Every series keeps its labels whether the component answers or not: host and port, plus the
// level of the log-level samples; the IDs and texts are labels of the info metric only. So a
// rule that joins two metrics, or an alert that outlives a crash, sees one target throughout.
TEST_F(MetricsReportTest, EverySeriesHasTheSameLabelsWhetherTheComponentAnswersOrNot) {
    const std::string up = metricsFor({"--metrics", "-a", "-d", "-n", "dev1"});
    const MetricsReport notReached("dev1", 15903, &fixedWallClock);
    const std::string down = withoutDuration(notReached.text());
    const std::regex sample(R"(^(zelto_[a-z_]+|duration)\{host="dev1",port="15903"(.*)\}( \S+)?$)");
    for (const std::string* text : {&up, &down}) {
        std::istringstream in(*text);
        size_t samples = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("# ", 0) == 0) continue;
            ++samples;
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
            const std::string name = m[1].str();
            const std::string extra = m[2].str();
            if (name == "zelto_component_log_level") {
                EXPECT_TRUE(std::regex_match(extra, std::regex(R"(,level="[A-Z]+")"))) << line;
            } else if (name != "zelto_component_info") {
                EXPECT_EQ(extra, "") << line;
            }
        }
        EXPECT_GE(samples, 2u) << *text;
    }
    EXPECT_NE(up.find("zelto_component_up{host=\"dev1\",port=\"15903\"} 1\n"), std::string::npos);
    EXPECT_NE(down.find("zelto_component_up{host=\"dev1\",port=\"15903\"} 0\n"), std::string::npos);
    EXPECT_NE(up.find(R"(zelto_component_info{host="dev1",port="15903",name="alpha",type="sample",)"
                      R"(physical_id="11",logical_id="18446744073709551615",)"),
              std::string::npos)
        << up;
}

TEST_F(MetricsReportTest, ComponentNotReachedIsUpZeroAndNothingElse) {
    parse({"--metrics", "-a", "-d", "-n", "dev1"});
    const MetricsReport down(options.host, options.port);
    EXPECT_EQ(withoutDuration(down.text()),
              family("zelto_component_up",
                     "1 when the component answered the probe, 0 when it could not be reached.") +
                  "zelto_component_up{host=\"dev1\",port=\"15903\"} 0\n"
                  "duration{host=\"dev1\",port=\"15903\"}\n");
}

// A failed action: its metric is absent, the probe counts it, and standard error and the exit
// status are those of the same run without --metrics. A deep ping that fails is unhealthy.
TEST_F(MetricsReportTest, FailedActionsAreCountedAndLeaveTheirMetricOut) {
    const struct {
        std::vector<std::string> args;
        const char* op;
        const char* absent;   // a text the metrics no longer hold
        const char* present;  // a text they hold
    } cases[] = {
        {{"-d", "-N"},
         "deepPing",
         "healthy{host=\"localhost\",port=\"15903\"} 1",
         "healthy{host=\"localhost\",port=\"15903\"} 0"},
        {{"-N", "-T"}, "getName", "name=", "{host=\"localhost\",port=\"15903\",type=\"sample\"} 1"},
        {{"-Y", "-M"}, "getPhysicalId", "physical_id", "uptime_seconds{host=\"localhost\""},
        {{"-c", "-M"}, "getConnections", "senders", "uptime_seconds"},
        {{"-N", "-r", "t"},
         "doRequest",
         "zelto_probe_failed_actions{host=\"localhost\",port=\"15903\"} 0",
         "zelto_probe_failed_actions{host=\"localhost\",port=\"15903\"} 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        fake.failures.clear();
        fail(c.op);
        const TextRun text = textRun(c.args);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--metrics");
        StreamCapture withMetrics;
        const std::string got = metricsFor(args);
        EXPECT_EQ(withMetrics.out(), "");
        EXPECT_EQ(withMetrics.err(), text.err);
        EXPECT_EQ(run.exitStatus, text.status);
        EXPECT_EQ(got.find(c.absent), std::string::npos) << got;
        EXPECT_NE(got.find(c.present), std::string::npos) << got;
        EXPECT_NE(got.find("zelto_probe_failed_actions{host=\"localhost\",port=\"15903\"} 1"),
                  std::string::npos)
            << got;
    }
}

TEST_F(MetricsReportTest, UnhealthyDeepPingIsZeroWithStatus3) {
    fake.deepPingResult = false;
    const std::string got = metricsFor({"--metrics", "-d"});
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_NE(got.find("zelto_component_deep_ping_healthy{host=\"localhost\",port=\"15903\"} 0\n"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find("zelto_probe_failed_actions{host=\"localhost\",port=\"15903\"} 0\n"),
              std::string::npos);
}

TEST_F(MetricsReportTest, ProgressLinesGoToStandardError) {
    metricsFor({"--metrics", "-v", "-N"});
    EXPECT_EQ(capture.out(), "");
    EXPECT_EQ(capture.err(), "Getting component name...\n");
}

TEST(EscapeLabelValue, EscapesWhatEndsAValueAndReplacesWhatIsNoUtf8) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80",
         "plain Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\\b\"c\nd", "a\\\\b\\\"c\\nd"},
        {"\\n", "\\\\n"},
        {std::string("nul\0tab\tcr\r", 11), std::string("nul\0tab\tcr\r", 11)},
        {"bad \xFF \xC3 \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80 end",
         "bad \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD "
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD "
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeLabelValue(c.in), c.out) << c.in;
}

// Whatever a component calls itself, and whatever host it is given, the text stays one sample
// per line with the families it should have: nothing a text holds can add a line or a metric.
TEST_F(MetricsReportTest, HostileTextsCannotAddLinesOrMetrics) {
    const std::string inject =
        "x\"} 1\nzelto_component_up{host=\"forged\"} 1\n# TYPE y counter\n\\";
    fake.name = inject;
    fake.buildPlatform = "p\\\"} 0\n";
    fake.type = "bad \xFF";
    const std::string got = metricsFor({"--metrics", "-N", "-T", "-F", "-n", inject});
    const std::regex sample(
        R"(^(# (HELP|TYPE) .*|(zelto_[a-z_]+|duration)\{(([a-z_]+)="([^"\\\n]|\\[\\"n])*",?)*\}( [0-9.]+)?)$)");
    size_t lines = 0;
    std::istringstream in(got);
    for (std::string line; std::getline(in, line); ++lines) {
        EXPECT_TRUE(std::regex_match(line, sample)) << line;
    }
    // up, info, failed actions: a HELP, a TYPE and a sample each; the duration line.
    EXPECT_EQ(lines, 10u) << got;
    EXPECT_EQ(got.find("forged"), got.find("forged\\\""));
    EXPECT_NE(got.find("type=\"bad \xEF\xBF\xBD\""), std::string::npos) << got;
}

// The names in a folder, "." and ".." left out, sorted.
std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    DIR* listing = opendir(folder.c_str());
    EXPECT_NE(listing, nullptr) << folder;
    if (listing == nullptr) return names;
    while (const dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
        }
    }
    closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

// The collector may read the file at any moment: it sees the old file or the new one.
TEST(ReplaceFile, ReplacesInOneStepWithTheUsualModeAndLeavesNothingBehind) {
    for (const bool unnamedFirst : {true, false}) {
        SCOPED_TRACE(unnamedFirst ? "unnamed first" : "named from the start");
        zltest::TempDir dir;
        const std::string path = dir.file("zelto.prom");
        zltest::writeFile(path, "old content that is longer\n");
        const int reader = open(path.c_str(), O_RDONLY);
        ASSERT_GE(reader, 0);
        const mode_t saved = umask(022);
        std::string problem;
        ReplaceFileSteps steps;
        steps.unnamedFirst = unnamedFirst;
        const bool ok = replaceFile(path, "new\n", &problem, steps);
        umask(saved);
        ASSERT_TRUE(ok) << problem;
        EXPECT_EQ(zltest::readFile(path), "new\n");
        // One already reading keeps the whole old file.
        char old[64] = {};
        EXPECT_EQ(read(reader, old, sizeof old - 1), 27);
        close(reader);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"zelto.prom"});
    }
}

void killedBySigkill() {
    raise(SIGKILL);
}
void killedBySigterm() {
    raise(SIGTERM);
}

// A run ended by a signal in the middle of its write (here: the content written, not yet
// synced) leaves the old file whole and nothing beside it. Unnamed, the new file vanishes with
// the process; named from the start, signals are held until the rename, so that only SIGKILL
// can leave the temporary file, and the next run removes it.
TEST(ReplaceFile, ARunKilledWhileWritingLeavesNothingBehind) {
    const struct {
        const char* what;
        bool unnamedFirst;
        void (*signal)();
        int endedBy;
        const char* content;  // of the file after the run
        size_t leftovers;     // temporary files after the run
    } cases[] = {
        {"unnamed, SIGKILL", true, killedBySigkill, SIGKILL, "old\n", 0},
        {"unnamed, SIGTERM", true, killedBySigterm, SIGTERM, "old\n", 0},
        // SIGTERM is held until the new file is in place, and ends the process then.
        {"named, SIGTERM", false, killedBySigterm, SIGTERM, "new\n", 0},
        {"named, SIGKILL", false, killedBySigkill, SIGKILL, "old\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zltest::TempDir dir;
        const std::string path = dir.file("zelto.prom");
        zltest::writeFile(path, "old\n");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            signal(SIGTERM, SIG_DFL);
            ReplaceFileSteps steps;
            steps.unnamedFirst = c.unnamedFirst;
            steps.afterWrite = c.signal;
            std::string problem;
            replaceFile(path, "new\n", &problem, steps);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.endedBy);
        EXPECT_EQ(zltest::readFile(path), c.content);
        std::vector<std::string> names = entriesOf(dir.path());
        ASSERT_EQ(names.size(), 1 + c.leftovers);
        EXPECT_EQ(names.back(), "zelto.prom");
        if (c.leftovers == 1) {
            EXPECT_TRUE(
                std::regex_match(names.front(), std::regex(R"(\.zelto\.prom\.[A-Za-z0-9]{6})")))
                << names.front();
        }
        // The next run, whichever way it writes, leaves the new file alone in the folder.
        std::string problem;
        ASSERT_TRUE(replaceFile(path, "next\n", &problem)) << problem;
        EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"zelto.prom"});
        EXPECT_EQ(zltest::readFile(path), "next\n");
    }
}

// Only what a killed run of this file can have left is removed: not another file's temporary
// files, not names of another shape, not a folder or a link (nor the link's target).
TEST(ReplaceFile, RemovesOnlyItsOwnLeftovers) {
    zltest::TempDir dir;
    const std::string path = dir.file("zelto.prom");
    const char* removed[] = {".zelto.prom.AbCd09", ".zelto.prom.XXXXXX"};
    const char* kept[] = {
        ".zelto.prom.AbCd0",  ".zelto.prom.AbCd090", ".zelto.prom.AbC-09",  ".zelto.prom.",
        ".other.prom.AbCd09", "zelto.prom.AbCd09",   ".zelto.prom.AbCd09x", "target"};
    for (const char* name : removed) zltest::writeFile(dir.file(name), "left\n");
    for (const char* name : kept) zltest::writeFile(dir.file(name), "mine\n");
    ASSERT_EQ(mkdir(dir.file(".zelto.prom.Folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink("target", dir.file(".zelto.prom.Linked").c_str()), 0);
    std::string problem;
    ASSERT_TRUE(replaceFile(path, "new\n", &problem)) << problem;
    std::vector<std::string> expected(std::begin(kept), std::end(kept));
    expected.insert(expected.end(), {".zelto.prom.Folder", ".zelto.prom.Linked", "zelto.prom"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entriesOf(dir.path()), expected);
    EXPECT_EQ(zltest::readFile(dir.file("target")), "mine\n");
}

// Another run's lock on the folder is waited for a bounded time; the file stays as it was.
TEST(ReplaceFile, WaitsABoundedTimeForAnotherRunsLock) {
    zltest::TempDir dir;
    const std::string path = dir.file("zelto.prom");
    zltest::writeFile(path, "old\n");
    const int held = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::string problem;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(replaceFile(path, "new\n", &problem));
    const auto waited = std::chrono::steady_clock::now() - start;
    close(held);
    EXPECT_EQ(problem, "cannot lock " + dir.path() + ": another process has held it for 2 s");
    EXPECT_GE(waited, std::chrono::seconds(2));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(zltest::readFile(path), "old\n");
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"zelto.prom"});
}

TEST(ReplaceFile, AFolderThatCannotBeWrittenLeavesTheFileAndSaysWhy) {
    std::string problem;
    EXPECT_FALSE(replaceFile("/nonexistent-zelto/x.prom", "new\n", &problem));
    EXPECT_EQ(problem,
              "cannot create a temporary file in /nonexistent-zelto: No such file or directory");
}

}  // namespace
