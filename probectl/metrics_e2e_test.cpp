// --metrics with the real Prometheus tools: promtool checks every kind of output and the alert
// rules, node_exporter's textfile collector publishes the probes' files, and a Prometheus server
// scraping it fires the alerts. The tools are host programs, so this runs in the native build.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "closed_port.h"
#include "e2e_component.h"
#include "process.h"

namespace {

using probectl_test::Component;
using probectl_test::env;
using probectl_test::kWaitMs;
using probectl_test::probectl;
using probectl_test::probectlPath;
using zltest::Result;

// Where the tools are, or empty when they are not installed.
std::string toolPath(const char* name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// Why a test that needs `name` is skipped.
std::string missing(const char* name) {
    return std::string(name) + " is not installed (scripts/deps test installs it)";
}

std::string sourceFile(const std::string& relative) {
    return std::string(ZL_SOURCE_DIR) + "/" + relative;
}

// The body of GET http://127.0.0.1:port/target, or empty when there is no complete answer
// within the time limit.
std::string httpGet(int port, const std::string& target, int timeoutMs = 5000) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request =
            "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char chunk[65536];
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, timeoutMs) != 1) {
                    answer.clear();
                    break;
                }
                const ssize_t n = read(fd, chunk, sizeof chunk);
                if (n <= 0) break;
                answer.append(chunk, static_cast<size_t>(n));
            }
        }
    }
    close(fd);
    const size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? "" : answer.substr(body + 4);
}

// The value of the sample of `name` whose labels include port="port", or empty when there is
// none. node_exporter writes the labels sorted, so the port is looked for anywhere among them.
std::string sampleValue(const std::string& metrics, const std::string& name, int port) {
    const std::regex line("^" + name + R"(\{([^\n]*)\} (\S+)$)", std::regex::multiline);
    const std::string portLabel = "port=\"" + std::to_string(port) + "\"";
    for (std::sregex_iterator m(metrics.begin(), metrics.end(), line), end; m != end; ++m) {
        if ((*m)[1].str().find(portLabel) != std::string::npos) return (*m)[2].str();
    }
    return "";
}

// promtool check metrics on a text: passes only without a single problem.
void expectCleanMetrics(const std::string& promtool, const std::string& text) {
    zltest::RunOptions o;
    o.input = text;
    o.timeoutMs = kWaitMs;
    Result check = zltest::run(promtool, {"check", "metrics"}, o);
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err << text;
    EXPECT_EQ(check.out + check.err, "") << text;
}

struct OutcomeCase {
    const char* what;
    std::vector<std::string> componentArgs;
    bool componentRunning;
    std::vector<std::string> probeArgs;
    int status;
    const char* mustHold;  // in the metrics, with PORT for the component's port
};

// Every kind of outcome passes promtool without a warning, and the metrics change neither
// standard error nor the exit status.
TEST(MetricsWithPromtool, EveryOutcomePassesCheckMetrics) {
    const std::string promtool = toolPath("promtool");
    if (promtool.empty()) GTEST_SKIP() << missing("promtool");
    const std::string hostile = "x\"} 1\nzelto_component_up{host=\"forged\"} 1\n\\";
    const OutcomeCase cases[] = {
        {"up",
         {},
         true,
         {"-a", "-d"},
         0,
         "zelto_component_deep_ping_healthy{host=\"127.0.0.1\",port=\"PORT\"} 1\n"},
        {"down",
         {},
         false,
         {"-a", "-d"},
         1,
         "zelto_component_up{host=\"127.0.0.1\",port=\"PORT\"} 0\n"},
        {"deep ping false",
         {"--deep-ping-false"},
         true,
         {"-a", "-d"},
         3,
         "zelto_component_deep_ping_healthy{host=\"127.0.0.1\",port=\"PORT\"} 0\n"},
        {"action failing",
         {"--fail", "getName=boom"},
         true,
         {"-a", "-d"},
         2,
         "zelto_probe_failed_actions{host=\"127.0.0.1\",port=\"PORT\"} 1\n"},
        {"hostile name",
         {"--name", hostile},
         true,
         {"-N", "-T"},
         0,
         "name=\"x\\\"} 1\\nzelto_component_up{host=\\\"forged\\\"} 1\\n\\\\\",type=\"sample\"} "
         "1\n"},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Component> component;
        const zltest::ClosedPort closed;
        int port = closed.port();
        if (c.componentRunning) {
            component = std::make_unique<Component>(c.componentArgs);
            ASSERT_TRUE(component->ready());
            port = component->port();
        }
        std::vector<std::string> args = {"-n", "127.0.0.1", "-p", std::to_string(port)};
        args.insert(args.end(), c.probeArgs.begin(), c.probeArgs.end());
        const Result lines = probectl(args);
        args.insert(args.begin(), "--metrics");
        const Result metrics = probectl(args);
        EXPECT_EQ(metrics.exitCode, c.status) << metrics.err;
        EXPECT_EQ(lines.exitCode, c.status);
        EXPECT_EQ(metrics.err, lines.err);
        std::string expected = c.mustHold;
        if (const size_t at = expected.find("PORT"); at != std::string::npos) {
            expected.replace(at, 4, std::to_string(port));
        }
        EXPECT_NE(metrics.out.find(expected), std::string::npos) << metrics.out;
        expectCleanMetrics(promtool, metrics.out);
    }
}

// The -o file is replaced in one step, and a probe that cannot reach the component still writes
// a valid file saying so.
TEST(MetricsFile, WrittenWhetherTheComponentIsUpOrDown) {
    zltest::TempDir dir;
    const std::string file = dir.file("zelto.prom");
    Component component;
    ASSERT_TRUE(component.ready());
    const std::string port = component.portText();
    Result up = probectl({"--metrics", "-o", file, "-n", "127.0.0.1", "-p", port, "-d"});
    EXPECT_EQ(up.exitCode, 0) << up.err;
    EXPECT_EQ(up.out, "");
    EXPECT_NE(zltest::readFile(file).find("zelto_component_up{host=\"127.0.0.1\",port=\"" + port +
                                          "\"} 1\n"),
              std::string::npos);

    component.process().signal(SIGTERM);
    EXPECT_FALSE(component.process().wait(kWaitMs).timedOut);
    // Held from here on, so that no other test's server takes the stopped component's place.
    const zltest::ClosedPort stopped(component.port());
    Result down = probectl({"--metrics", "-o", file, "-n", "127.0.0.1", "-p", port, "-d"});
    EXPECT_EQ(down.exitCode, 1);
    EXPECT_EQ(down.err.rfind("Failed to connect to remote component: ", 0), 0u) << down.err;
    const std::string written = zltest::readFile(file);
    EXPECT_NE(written.find("zelto_component_up{host=\"127.0.0.1\",port=\"" + port + "\"} 0\n"),
              std::string::npos)
        << written;
    EXPECT_EQ(written.find("deep_ping"), std::string::npos) << written;
    if (const std::string promtool = toolPath("promtool"); !promtool.empty()) {
        expectCleanMetrics(promtool, written);
    }

    // A folder that cannot take the file: said on standard error, and the results are lost.
    const zltest::ClosedPort closed;
    Result nowhere = probectl({"--metrics", "-o", dir.file("missing/zelto.prom"), "-n", "127.0.0.1",
                               "-p", closed.text(), "-d"});
    EXPECT_EQ(nowhere.exitCode, 1);
    EXPECT_NE(nowhere.err.find("Failed to write output file " + dir.file("missing/zelto.prom") +
                               ": cannot create a temporary file in " + dir.file("missing") +
                               ": No such file or directory\n"),
              std::string::npos)
        << nowhere.err;
}

// The names in a folder, "." and ".." left out, sorted.
std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* listing = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(listing);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Runs killed with SIGKILL at random moments, the write included, leave the last whole file. A
// temporary file can be left only by a kill in the instant between its naming and its rename
// (two system calls), and the next run removes it, as it removes a leftover of an earlier
// version's killed run: leftovers never pile up.
TEST(MetricsFile, RunsKilledAtAnyMomentLeaveTheWholeFileAndNoLeftoversPileUp) {
    zltest::TempDir dir;
    const std::string file = dir.file("zelto.prom");
    zltest::writeFile(dir.file(".zelto.prom.Ab12Cd"), "left by a run killed long ago\n");
    Component component;
    ASSERT_TRUE(component.ready());
    const std::vector<std::string> args = {
        "--metrics", "-a", "-d", "-n", "127.0.0.1", "-p", component.portText(), "-o", file};
    const auto before = std::chrono::steady_clock::now();
    const Result whole = probectl(args);
    const auto runUs = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - before)
                           .count();
    ASSERT_EQ(whole.exitCode, 0) << whole.err;
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"zelto.prom"});

    std::mt19937 random(std::random_device{}());
    // From the start to a little past the run's usual end.
    std::uniform_int_distribution<long> delayUs(0, runUs + runUs / 5);
    const std::regex complete(
        R"(^# HELP zelto_component_up [^]*\nzelto_probe_duration_seconds\{[^\n]*\} [0-9.e-]+\n$)");
    int killed = 0;
    for (int i = 0; i < 40; ++i) {
        zltest::Process run(probectlPath(), args, env());
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        run.signal(SIGKILL);
        const Result ended = run.wait(kWaitMs);
        ASSERT_FALSE(ended.timedOut);
        if (ended.termSignal == SIGKILL) ++killed;
        std::vector<std::string> names = entriesOf(dir.path());
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.back(), "zelto.prom");
        names.pop_back();
        // A run that got as far as naming its file removed what the ones before it left.
        EXPECT_LE(names.size(), 1u) << "run " << i;
        for (const std::string& name : names) {
            EXPECT_TRUE(std::regex_match(name, std::regex(R"(\.zelto\.prom\.[A-Za-z0-9]{6})")))
                << name;
        }
        EXPECT_TRUE(std::regex_search(zltest::readFile(file), complete)) << zltest::readFile(file);
    }
    const Result last = probectl(args);
    EXPECT_EQ(last.exitCode, 0) << last.err;
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"zelto.prom"});
    EXPECT_GT(killed, 0);
}

// The start time: the same process keeps it, to within the probe's duration; a new process on
// the same port has a later one, whatever its uptime.
TEST(MetricsStartTime, TheSameForOneProcessAndLaterForTheNext) {
    const auto wallNow = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const auto probe = [](int port, double* start, double* duration) {
        const Result r =
            probectl({"--metrics", "-M", "-n", "127.0.0.1", "-p", std::to_string(port)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string s = sampleValue(r.out, "zelto_component_start_time_seconds", port);
        const std::string d = sampleValue(r.out, "zelto_probe_duration_seconds", port);
        ASSERT_NE(s, "") << r.out;
        *start = std::stod(s);
        *duration = std::stod(d);
    };
    // The clocks are read to the millisecond.
    constexpr double kTick = 0.002;
    const double beforeStart = wallNow();
    auto first = std::make_unique<Component>();
    ASSERT_TRUE(first->ready());
    const int port = first->port();
    double start1 = 0, duration1 = 0, start2 = 0, duration2 = 0, start3 = 0, duration3 = 0;
    probe(port, &start1, &duration1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    probe(port, &start2, &duration2);
    EXPECT_GE(start1, beforeStart - kTick);
    EXPECT_LE(start1, wallNow());
    EXPECT_LE(std::abs(start2 - start1), std::max(duration1, duration2) + kTick)
        << start1 << " " << start2;

    first->process().signal(SIGTERM);
    EXPECT_FALSE(first->process().wait(kWaitMs).timedOut);
    const double stopped = wallNow();
    first.reset();
    Component second({}, port);
    ASSERT_TRUE(second.ready());
    probe(port, &start3, &duration3);
    EXPECT_GE(start3, stopped - kTick) << start3 << " " << stopped;
    EXPECT_LE(start3, wallNow());
}

// The guide's commands for a probe of a component that requires a key, as written there (its
// folder and port moved to the test's): the probe's key pair, its line in the clients file, and
// the pin made from the component's public key file; then the probe with the drop-in's two
// variables reads the component as a monitor.
TEST(MetricsKeyed, TheGuidesCommandsLetTheProbeReadAKeyedComponent) {
    std::ifstream in(sourceFile("docs/monitoring.md"));
    std::stringstream guide;
    guide << in.rdbuf();
    const std::regex block(R"(<!-- keyed-probe-commands[^\n]*\n```\n([^`]*)```)");
    std::smatch m;
    const std::string text = guide.str();
    ASSERT_TRUE(std::regex_search(text, m, block)) << "no keyed-probe-commands block";
    zltest::TempDir dir;
    zltest::ClosedPort reserved;
    const int port = reserved.port();
    std::string commands = std::regex_replace(m[1].str(), std::regex("/etc/zelto"), dir.path());
    commands = std::regex_replace(commands, std::regex("15903"), std::to_string(port));

    const Result component =
        probectl({"--generate-key", dir.file("component.key"), "--comment", "gateway-1"});
    ASSERT_EQ(component.exitCode, 0) << component.err;
    const std::string programs = probectlPath().substr(0, probectlPath().rfind('/'));
    zltest::RunOptions shell = env({"PATH=" + programs + ":/usr/bin:/bin"});
    const Result made = zltest::run("/bin/sh", {"-ec", commands}, shell);
    ASSERT_EQ(made.exitCode, 0) << commands << made.out << made.err;
    EXPECT_EQ(zltest::readLines(dir.file("clients")).size(), 1u);
    EXPECT_EQ(zltest::readFile(dir.file("clients")).rfind("monitor zelto-x25519 ", 0), 0u);

    Component keyed(
        {"--key-file", dir.file("component.key"), "--clients-file", dir.file("clients")},
        reserved.release());
    ASSERT_TRUE(keyed.ready());
    const Result probe =
        probectl({"--metrics", "-a", "-d", "-n", "localhost", "-p", std::to_string(port)},
                 env({"ZL_MANAGEMENT_KEY_FILE=" + dir.file("probe.key"),
                      "ZL_KNOWN_COMPONENTS_FILE=" + dir.file("probe_known_components")}));
    EXPECT_EQ(probe.exitCode, 0) << probe.err;
    EXPECT_EQ(sampleValue(probe.out, "zelto_component_up", port), "1") << probe.out;
    EXPECT_EQ(sampleValue(probe.out, "zelto_component_deep_ping_healthy", port), "1");
    EXPECT_EQ(sampleValue(probe.out, "zelto_probe_failed_actions", port), "0");
}

TEST(AlertRules, PassCheckAndTheirUnitTests) {
    const std::string promtool = toolPath("promtool");
    if (promtool.empty()) GTEST_SKIP() << missing("promtool");
    zltest::RunOptions o;
    o.timeoutMs = kWaitMs;
    o.workDir = sourceFile("packaging/prometheus");
    Result check = zltest::run(promtool, {"check", "rules", "zelto-alerts.yml"}, o);
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("SUCCESS: 8 rules found"), std::string::npos) << check.out;
    Result unit = zltest::run(promtool, {"test", "rules", "zelto-alerts_test.yml"}, o);
    EXPECT_EQ(unit.exitCode, 0) << unit.out << unit.err;
    EXPECT_NE(unit.out.find("SUCCESS"), std::string::npos) << unit.out;
}

// node_exporter on loopback with its textfile collector alone, on a folder of our own.
class NodeExporter {
  public:
    explicit NodeExporter(const std::string& program, const std::string& folder)
        : port_(zltest::freePort()),
          process_(program,
                   {"--web.listen-address=127.0.0.1:" + std::to_string(port_),
                    "--collector.disable-defaults", "--collector.textfile",
                    "--collector.textfile.directory=" + folder},
                   env()) {}
    bool ready() { return zltest::waitForPort(port_, kWaitMs); }
    int port() const { return port_; }
    std::string log() const { return process_.err(); }

  private:
    int port_;
    zltest::Process process_;
};

// A Prometheus server on loopback scraping `target` every second with the alert rules loaded,
// their waiting times cut to nothing: how long an alert waits is the rules' unit tests' business,
// here the point is that the real engine fires them on the real metrics.
class PrometheusServer {
  public:
    PrometheusServer(const std::string& program, int target) : port_(zltest::freePort()) {
        std::ifstream in(sourceFile("packaging/prometheus/zelto-alerts.yml"));
        std::stringstream rules;
        rules << in.rdbuf();
        const std::string text =
            std::regex_replace(rules.str(), std::regex(R"((\n\s+for:) \S+)"), "$1 0s");
        zltest::writeFile(dir_.file("rules.yml"), text);
        zltest::writeFile(dir_.file("prometheus.yml"),
                          "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                          "rule_files:\n  - rules.yml\n"
                          "scrape_configs:\n  - job_name: node\n    static_configs:\n"
                          "      - targets: ['127.0.0.1:" +
                              std::to_string(target) + "']\n");
        zltest::RunOptions o = env();
        o.workDir = dir_.path();
        process_ = std::make_unique<zltest::Process>(
            program,
            std::vector<std::string>{"--config.file=prometheus.yml",
                                     "--storage.tsdb.path=" + dir_.file("data"),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
            o);
    }
    bool ready() { return zltest::waitForPort(port_, kWaitMs); }
    // The firing alerts as (alert name, port) pairs.
    std::vector<std::pair<std::string, std::string>> firing() {
        const std::string body =
            httpGet(port_, "/api/v1/query?query=ALERTS%7Balertstate%3D%22firing%22%7D");
        const auto answer = nlohmann::json::parse(body, nullptr, false);
        std::vector<std::pair<std::string, std::string>> alerts;
        if (answer.is_discarded() || answer.value("status", "") != "success") return alerts;
        for (const auto& series : answer["data"]["result"]) {
            const auto& labels = series["metric"];
            alerts.emplace_back(labels.value("alertname", ""), labels.value("port", ""));
        }
        return alerts;
    }
    std::string log() const { return process_->err(); }

  private:
    zltest::TempDir dir_;
    int port_;
    std::unique_ptr<zltest::Process> process_;
};

bool has(const std::vector<std::pair<std::string, std::string>>& alerts, const std::string& name,
         int port) {
    return std::find(alerts.begin(), alerts.end(), std::make_pair(name, std::to_string(port))) !=
           alerts.end();
}

// The device's path end to end: probes of a healthy component, one whose deep ping fails and
// one that is stopped write their files; node_exporter publishes them; Prometheus alerts on the
// two that are not well, and not on the healthy one.
TEST(MetricsOnTheDevice, NodeExporterPublishesThemAndPrometheusAlerts) {
    const std::string nodeExporter = toolPath("prometheus-node-exporter");
    if (nodeExporter.empty()) GTEST_SKIP() << missing("prometheus-node-exporter");
    zltest::TempDir collector;
    NodeExporter exporter(nodeExporter, collector.path());
    Component healthy;
    Component unhealthy({"--deep-ping-false"});
    // Restarted once the first alerts have fired.
    auto restarting = std::make_unique<Component>();
    const auto restartingSince = std::chrono::steady_clock::now();
    const int restarted = restarting->port();
    const zltest::ClosedPort closed;
    const int stopped = closed.port();
    ASSERT_TRUE(healthy.ready());
    ASSERT_TRUE(unhealthy.ready());
    ASSERT_TRUE(restarting->ready());
    ASSERT_TRUE(exporter.ready()) << exporter.log();

    const auto fileOf = [&](int port) {
        return collector.file("zelto-" + std::to_string(port) + ".prom");
    };
    const auto probeInto = [&](int port, int status) {
        Result r = probectl({"--metrics", "-a", "-d", "-n", "127.0.0.1", "-p", std::to_string(port),
                             "-o", fileOf(port)});
        EXPECT_EQ(r.exitCode, status) << port << ": " << r.err;
    };
    const std::map<int, int> statusByPort = {
        {healthy.port(), 0}, {unhealthy.port(), 3}, {stopped, 1}, {restarted, 0}};
    for (const auto& [port, status] : statusByPort) probeInto(port, status);

    const std::string metrics = httpGet(exporter.port(), "/metrics");
    ASSERT_NE(metrics, "") << exporter.log();
    EXPECT_NE(metrics.find("\nnode_textfile_scrape_error 0\n"), std::string::npos) << metrics;
    EXPECT_EQ(sampleValue(metrics, "zelto_component_up", healthy.port()), "1");
    EXPECT_EQ(sampleValue(metrics, "zelto_component_deep_ping_healthy", healthy.port()), "1");
    EXPECT_EQ(sampleValue(metrics, "zelto_component_up", unhealthy.port()), "1");
    EXPECT_EQ(sampleValue(metrics, "zelto_component_deep_ping_healthy", unhealthy.port()), "0");
    EXPECT_EQ(sampleValue(metrics, "zelto_component_up", stopped), "0");
    EXPECT_EQ(sampleValue(metrics, "zelto_component_deep_ping_healthy", stopped), "");
    EXPECT_EQ(sampleValue(metrics, "zelto_component_uptime_seconds", stopped), "");
    // The component's own values, in base units.
    EXPECT_GT(std::stod(sampleValue(metrics, "zelto_component_uptime_seconds", healthy.port())),
              0.0);
    EXPECT_GT(
        std::stod(sampleValue(metrics, "zelto_component_resident_memory_bytes", healthy.port())),
        100000.0);
    EXPECT_EQ(sampleValue(metrics, "zelto_component_senders", healthy.port()), "1");
    EXPECT_EQ(sampleValue(metrics, "zelto_component_receivers", healthy.port()), "1");
    const std::regex info(R"(zelto_component_info\{[^\n]*name="zlsample"[^\n]*port=")" +
                          healthy.portText() + R"("[^\n]*type="sample"\} 1\n)");
    EXPECT_TRUE(std::regex_search(metrics, info)) << metrics;

    const std::string prometheus = toolPath("prometheus");
    if (prometheus.empty()) GTEST_SKIP() << missing("prometheus");
    PrometheusServer server(prometheus, exporter.port());
    ASSERT_TRUE(server.ready()) << server.log();
    std::vector<std::pair<std::string, std::string>> alerts;
    const bool fired = zltest::eventually(
        [&] {
            alerts = server.firing();
            return has(alerts, "ZeltoDeepPingFailing", unhealthy.port()) &&
                   has(alerts, "ZeltoComponentDown", stopped);
        },
        60000);
    EXPECT_TRUE(fired) << server.log();
    EXPECT_FALSE(has(alerts, "ZeltoDeepPingFailing", healthy.port()));
    EXPECT_FALSE(has(alerts, "ZeltoComponentDown", healthy.port()));
    EXPECT_FALSE(has(alerts, "ZeltoComponentDown", unhealthy.port()));
    EXPECT_FALSE(has(alerts, "ZeltoComponentRestarted", restarted));

    // A new process in the place of one that lived a few seconds: its start time moved. And the
    // stopped component's file removed: its metrics are missing.
    const auto lived = std::chrono::steady_clock::now() - restartingSince;
    if (lived < std::chrono::seconds(3))
        std::this_thread::sleep_for(std::chrono::seconds(3) - lived);
    restarting->process().signal(SIGTERM);
    EXPECT_FALSE(restarting->process().wait(kWaitMs).timedOut);
    restarting.reset();
    zltest::ClosedPort held(restarted);
    restarting = std::make_unique<Component>(std::vector<std::string>{}, held.release());
    ASSERT_TRUE(restarting->ready());
    probeInto(restarted, 0);
    ASSERT_EQ(unlink(fileOf(stopped).c_str()), 0);
    const bool followed = zltest::eventually(
        [&] {
            alerts = server.firing();
            return has(alerts, "ZeltoComponentRestarted", restarted) &&
                   has(alerts, "ZeltoMetricsMissing", stopped);
        },
        60000);
    EXPECT_TRUE(followed) << server.log();
    for (const int port : {healthy.port(), unhealthy.port()}) {
        EXPECT_FALSE(has(alerts, "ZeltoComponentRestarted", port)) << port;
        EXPECT_FALSE(has(alerts, "ZeltoMetricsMissing", port)) << port;
    }
}

}  // namespace
