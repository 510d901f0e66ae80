// zlsample as a real process, managed through libzlclient over loopback: every operation's
// value is checked against what the process really has.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "attack_util.h"
#include "process.h"
#include "zlclient.h"

namespace {

using namespace com::zelto::generic_component;
using com::zelto::message::ComponentIDTuple;
using Clock = std::chrono::steady_clock;

using zltest::eventually;
using zltest::statusKb;
using zltest::underEmulator;

using zltest::kSanitized;

// Many tests depend on these exact entries: two senders, one receiver, and info categories with
// two entries and one. The ID pairs 1:2 and 3:4 are the ones disconnected later, and "quiet"
// carries the largest 64-bit ID as a string.
const char* const kConfig = R"({
  "senders": [{"name": "feed", "fromHost": "10.0.0.5", "fromPort": 4000, "firstId": 1, "secondId": 2},
              {"name": "quiet", "firstId": "18446744073709551615", "secondId": 5}],
  "receivers": [{"name": "store", "fromHost": "10.0.0.6", "fromPort": 4100, "firstId": 3,
                 "secondId": 4, "slow": true, "disconnectIfSlow": false,
                 "listeningOn": ["10.0.0.1:5000", "10.0.0.2:5000"]}],
  "info": {"limits": {"maxClients": "64", "queue": "1024"}, "build": {"compiler": "gcc"}}
})";

// Resolves symbolic links, so that expected paths match the resolved ones the component reports
// even if the temporary directory lies behind a link. Gives an empty string when the path cannot
// be resolved.
std::string realPath(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? buf : "";
}

// Counts names that do not start with a dot, which leaves out "." and "..". For /proc/<pid>/fd and
// /proc/<pid>/task that is the number of open descriptors and of threads. A directory that cannot
// be opened counts as 0.
int countEntries(const std::string& dir) {
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// One zlsample process in a fresh directory (its working and log directory), on a free port.
class Sample {
  public:
    // Extra arguments go after the standard ones. A constructor cannot use ASSERT macros, as they
    // return from the function, so the outcome of the wait for the port is stored and each test
    // asserts ready() before it connects.
    explicit Sample(std::vector<std::string> extra = {}) : port_(zltest::freePort()) {
        zltest::writeFile(dir_.file("config.json"), kConfig);
        std::vector<std::string> args = {"--port",    std::to_string(port_),
                                         "--log-dir", dir_.path(),
                                         "--config",  dir_.file("config.json")};
        args.insert(args.end(), extra.begin(), extra.end());
        zltest::RunOptions options;
        // Working directory and log directory are the same, so tests can check getCurrentDirectory
        // and relative log paths against one place.
        options.workDir = dir_.path();
        process_ = std::make_unique<zltest::Process>(zltest::programPath("zlsample/zlsample"), args,
                                                     options);
        ready_ = zltest::waitForPort(port_, 30000);
    }
    ~Sample() {
        if (connection_) disconnectFromGenericComponent(connection_);
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    zltest::Process& process() { return *process_; }
    const zltest::TempDir& dir() const { return dir_; }
    std::string log(const std::string& name = "zlsample.log") const {
        return zltest::readFile(dir_.file(name));
    }
    // A connection held until the Sample ends.
    GenericComponentManagement& management() {
        // Connects on first use, so a test that never calls this opens no session. Later calls
        // return the same connection until dropConnection.
        if (!connection_)
            connection_ = connectToGenericComponentWithTimeout(
                "127.0.0.1", static_cast<unsigned short>(port_), 10000);
        return *connection_;
    }
    void dropConnection() {
        if (connection_) disconnectFromGenericComponent(connection_);
        // Clearing the pointer makes the next management() connect afresh and keeps the destructor
        // from disconnecting twice.
        connection_ = nullptr;
    }

  private:
    // Members are destroyed in reverse order, so the process object goes before the directory in
    // which the process runs and writes its log.
    zltest::TempDir dir_;
    int port_;
    std::unique_ptr<zltest::Process> process_;
    bool ready_ = false;
    GenericComponentManagement* connection_ = nullptr;
};

TEST(ZlsampleTest, ReportsTheRealValuesOfItsProcess) {
    // The physical ID is the largest 64-bit value, so a signed or floating-point step anywhere
    // between command line and client would show.
    Sample sample({"--name", "alpha", "--type", "tester", "--physical-id", "18446744073709551615",
                   "--logical-id", "42", "--component-version", "cv 1", "--product-version", "pv 2",
                   "--build-number", "b3", "--build-platform", "plat"});
    ASSERT_TRUE(sample.ready());
    auto& m = sample.management();
    pid_t pid = sample.process().pid();

    EXPECT_EQ(m.getPID(), static_cast<uint32_t>(pid));
    EXPECT_STREQ(m.getName(), "alpha");
    EXPECT_STREQ(m.getType(), "tester");
    EXPECT_EQ(m.getPhysicalId(), 18446744073709551615ull);
    EXPECT_EQ(m.getLogicalId(), 42u);
    EXPECT_STREQ(m.getComponentVersion(), "cv 1");
    EXPECT_STREQ(m.getProductVersion(), "pv 2");
    EXPECT_STREQ(m.getBuildNumber(), "b3");
    EXPECT_STREQ(m.getBuildPlatform(), "plat");
    EXPECT_EQ(m.getPort(), static_cast<uint32_t>(sample.port()));
    EXPECT_EQ(m.getCurrentDirectory(), realPath(sample.dir().path()));
    char host[256] = {};
    // The buffer starts zeroed and its last byte is withheld, so the name stays terminated even if
    // gethostname cuts it short.
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(m.getHostname(), host);
    EXPECT_STREQ(m.getUsername(), getpwuid(geteuid())->pw_name);
    EXPECT_TRUE(m.deepPing());
    EXPECT_TRUE(m.ping());

    // Memory as the kernel sees it, read around the component's own reading.
    double vmBefore = statusKb(pid, "VmSize") / 1024.0, rssBefore = statusKb(pid, "VmRSS") / 1024.0;
    // The component takes its reading somewhere between the two taken here, and memory may grow or
    // shrink meanwhile. The value must therefore lie between the smaller and the larger of them,
    // with a margin of 1 MiB; the division by 1024 turns kB into MiB.
    double vm = m.getVMemory(), rss = m.getPMemory();
    double vmAfter = statusKb(pid, "VmSize") / 1024.0, rssAfter = statusKb(pid, "VmRSS") / 1024.0;
    EXPECT_GE(vm, std::min(vmBefore, vmAfter) - 1);
    EXPECT_LE(vm, std::max(vmBefore, vmAfter) + 1);
    EXPECT_GE(rss, std::min(rssBefore, rssAfter) - 1);
    EXPECT_LE(rss, std::max(rssBefore, rssAfter) + 1);
    EXPECT_GT(rss, 0.1);

    uint64_t first = m.getUptime();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    uint64_t second = m.getUptime();
    // Uptime is in milliseconds, and sleep_for waits at least as long as asked, so 200 is a firm
    // lower bound.
    EXPECT_GE(second - first, 200u);
    // A value counted from the epoch would be far above two minutes, so this shows the count
    // begins with the process.
    EXPECT_LT(second, 120000u);
}

TEST(ZlsampleTest, DefaultsComeFromTheBuild) {
    Sample sample;
    ASSERT_TRUE(sample.ready());
    auto& m = sample.management();
    EXPECT_STREQ(m.getName(), "zlsample");
    EXPECT_STREQ(m.getType(), "sample");
    EXPECT_EQ(m.getPhysicalId(), 0u);
    EXPECT_NE(std::string(m.getComponentVersion()), "");
    EXPECT_NE(std::string(m.getBuildNumber()), "");
    std::string platform = m.getBuildPlatform();
    // rfind with position 0 looks only at the start of the string, which makes it a prefix test;
    // the same idiom is used for error messages further on.
    EXPECT_EQ(platform.rfind("linux-", 0), 0u) << platform;
    EXPECT_EQ(m.getLogLevel(), LOG_LEVEL_INFO);
}

TEST(ZlsampleTest, LogLevelAndLogFileAreManagedThroughThePort) {
    Sample sample;
    ASSERT_TRUE(sample.ready());
    auto& m = sample.management();
    m.setLogLevel(LOG_LEVEL_DEBUG);
    EXPECT_EQ(m.getLogLevel(), LOG_LEVEL_DEBUG);
    EXPECT_NE(sample.log().find(" INFO log level set to DEBUG"), std::string::npos) << sample.log();

    std::string expected = realPath(sample.dir().path()) + "/moved.log";
    EXPECT_EQ(m.doRequest("setLogFile", {"moved.log"}, ""), "log file is now " + expected);
    // Called for its trace alone: at DEBUG the operation is logged, and the line must be in the
    // new file and absent from the old one.
    m.getUsername();
    std::string moved = sample.log("moved.log");
    EXPECT_NE(
        moved.find("log file switched from " + realPath(sample.dir().path()) + "/zlsample.log"),
        std::string::npos)
        << moved;
    EXPECT_NE(moved.find(" DEBUG management operation getUsername"), std::string::npos) << moved;
    EXPECT_EQ(sample.log().find("management operation getUsername"), std::string::npos);

    struct Refused {
        std::string path, message;
    };
    const Refused refused[] = {
        {"../escape.log", "refused log file ../escape.log: outside the log directory "},
        {"/tmp/escape.log", "refused log file /tmp/escape.log: outside the log directory "},
    };
    for (const auto& test : refused) {
        SCOPED_TRACE(test.path);
        try {
            m.doRequest("setLogFile", {test.path}, "");
            ADD_FAILURE() << "accepted";
        } catch (const GenericComponentManagementException& e) {
            // Only the beginning is compared, because the message goes on after these words with
            // the directory.
            EXPECT_EQ(std::string(e.what()).rfind(test.message, 0), 0u) << e.what();
        }
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"a.log", "b.log"}}) {
        try {
            m.doRequest("setLogFile", args, "");
            ADD_FAILURE() << "accepted " << args.size() << " arguments";
        } catch (const GenericComponentManagementException& e) {
            EXPECT_STREQ(e.what(),
                         "setLogFile needs exactly one argument: a path in the log "
                         "directory");
        }
    }
    // The path tmplink/x.log has no ".." and is not absolute, yet it leads to /tmp. Refusing it
    // takes a look at the links on the path, not just at its text.
    ASSERT_EQ(symlink("/tmp", sample.dir().file("tmplink").c_str()), 0);
    EXPECT_THROW(m.doRequest("setLogFile", {"tmplink/x.log"}, ""),
                 GenericComponentManagementException);

    // logrotate: rename the file, then reopen; the component continues in a new file.
    ASSERT_EQ(
        rename(sample.dir().file("moved.log").c_str(), sample.dir().file("moved.log.1").c_str()),
        0);
    EXPECT_EQ(m.doRequest("reopenLog", {}, ""), "reopened log file " + expected);
    // The rename moves the file the component has open, and its descriptor follows. Only the
    // reopen creates a new moved.log, so the message must be there and not in moved.log.1.
    EXPECT_NE(sample.log("moved.log").find("log file reopened"), std::string::npos);
    EXPECT_EQ(sample.log("moved.log.1").find("log file reopened"), std::string::npos);
}

// Runs `script` with sh as the unprivileged user nobody, in `dir`: a local user who may write
// into the component's log directory. Only root can take that user's identity.
zltest::Result asLocalUser(const std::string& dir, const std::string& script) {
    zltest::RunOptions options;
    options.workDir = dir;
    // setpriv and sh are host programs: under qemu-arm they must not be run through the
    // emulator that the component's own processes need.
    const char* emulator = std::getenv("ZL_EMULATOR");
    const bool hadEmulator = emulator != nullptr;
    // The value is copied before unsetenv, after which the pointer from getenv may no longer be
    // used.
    const std::string savedEmulator = hadEmulator ? emulator : "";
    if (hadEmulator) unsetenv("ZL_EMULATOR");
    zltest::Result result = zltest::run(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", script}, options);
    if (hadEmulator) setenv("ZL_EMULATOR", savedEmulator.c_str(), 1);
    return result;
}

// Every line of the log has the logger's shape: nothing a client sent made up a line.
void expectOnlyLoggerLines(const std::string& log) {
    std::istringstream in(log);
    // getline splits at line feeds only, but "." in this grammar does not match a carriage return,
    // so a raw one inside a line fails the match too. An escape byte would match; the caller
    // checks those against the exact text.
    std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z [A-Z]+ .*)");
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
    }
}

// A local user swaps a directory on the log file's path for a link between setLogFile and
// reopenLog: a component running as root must not follow it.
TEST(ZlsampleTest, ReopenFollowsNoLinkALocalUserPlanted) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    zltest::TempDir target;  // root's own: nobody may write here, the component could
    Sample sample;
    ASSERT_TRUE(sample.ready());
    const std::string dir = sample.dir().path();
    // Renaming a directory within its parent needs write permission on the parent, not on the
    // directory itself. With 0777 here, nobody can move "sub" away although root owns it with mode
    // 0755.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(sample.dir().file("sub").c_str(), 0755), 0);
    auto& m = sample.management();
    // The component now has sub/app.log open. The swap that follows changes what the path means
    // but not what the open descriptor refers to.
    m.doRequest("setLogFile", {"sub/app.log"}, "");

    auto attack = asLocalUser(dir, "mv sub sub.old && ln -s " + target.path() + " sub");
    ASSERT_EQ(attack.exitCode, 0) << attack.err;
    try {
        m.doRequest("reopenLog", {}, "");
        ADD_FAILURE() << "reopened through the link";
    } catch (const GenericComponentManagementException& e) {
        EXPECT_EQ(std::string(e.what()).find("cannot open log file " + realPath(dir) +
                                             "/sub/app.log: sub is a symbolic link"),
                  0u)
            << e.what();
    }
    // access returns 0 if the file exists, so anything else means that nothing was created in the
    // link's target.
    EXPECT_NE(access(target.file("app.log").c_str(), F_OK), 0) << "a file appeared behind the link";
    // The component goes on logging into the file it had open.
    m.setLogLevel(LOG_LEVEL_DEBUG);
    // The refused reopen must leave the old descriptor in use. Its file was moved along with the
    // directory, so the new line turns up under sub.old.
    EXPECT_NE(sample.log("sub.old/app.log").find("log level set to DEBUG"), std::string::npos);
}

// A FIFO in the log file's place: opening it for writing would wait for a reader for ever. The
// reopen must be refused at once, and the component must stay manageable and stoppable.
TEST(ZlsampleTest, AFifoInPlaceOfTheLogFileHoldsNothingUp) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Sample sample;
    ASSERT_TRUE(sample.ready());
    const std::string dir = sample.dir().path();
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    // Moving the log away first frees its name for the FIFO, while the component keeps writing to
    // the moved file.
    auto attack = asLocalUser(dir, "mv zlsample.log zlsample.log.1 && mkfifo zlsample.log");
    ASSERT_EQ(attack.exitCode, 0) << attack.err;

    auto& m = sample.management();
    try {
        m.doRequest("reopenLog", {}, "");
        ADD_FAILURE() << "reopened a FIFO";
    } catch (const GenericComponentManagementException& e) {
        EXPECT_EQ(std::string(e.what()).find("cannot open log file " + realPath(dir) +
                                             "/zlsample.log: zlsample.log is not a regular file"),
                  0u)
            << e.what();
    }
    // A level set and read back shows that operations are still answered after the refusal.
    m.setLogLevel(LOG_LEVEL_DEBUG);
    EXPECT_EQ(m.getLogLevel(), LOG_LEVEL_DEBUG);
    sample.dropConnection();
    sample.process().signal(SIGTERM);
    auto result = sample.process().wait(15000);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    // The shutdown line is looked for in the renamed file, since the failed reopen left the
    // component writing there.
    EXPECT_NE(sample.log("zlsample.log.1").find("shutting down (signal "), std::string::npos);
}

// Line feeds and terminal escapes in what clients send reach the log as visible escapes.
TEST(ZlsampleTest, ClientTextCannotWriteLinesOfItsOwn) {
    Sample sample({"--log-level", "DEBUG"});
    ASSERT_TRUE(sample.ready());
    auto& m = sample.management();
    // The text imitates a complete log line, timestamp and level included. If its line feed got
    // through, the carriage return at its end would still make expectOnlyLoggerLines fail on the
    // made-up line.
    const std::string forged = "\n2026-01-01T00:00:00.000Z CRIT forged\r\x1b[2J";
    m.doRequest("setLogFile", {"next.log" + forged}, "");
    EXPECT_NO_THROW(m.shutdown(("upgrade" + forged).c_str()));
    auto result = sample.process().wait(15000);
    ASSERT_FALSE(result.timedOut);
    std::string before = sample.log();
    // The file's real name contains the raw bytes, so it is opened with the unescaped text; the
    // escapes appear only in what is logged.
    std::string after = sample.log("next.log" + forged);
    expectOnlyLoggerLines(before);
    expectOnlyLoggerLines(after);
    // In the expected text "\\x0a" is four visible characters, while the final "\n" is the real
    // end of the logger's line. Finding both together shows that the client's text stayed within a
    // single line.
    EXPECT_NE(before.find("log file switching to " + realPath(sample.dir().path()) +
                          "/next.log\\x0a2026-01-01T00:00:00.000Z CRIT forged\\x0d\\x1b[2J\n"),
              std::string::npos)
        << before;
    EXPECT_NE(after.find("shutting down (management request: upgrade\\x0a2026-01-01T00:00:00.000Z "
                         "CRIT forged\\x0d\\x1b[2J)\n"),
              std::string::npos)
        << after;
}

TEST(ZlsampleTest, ConnectionsAndInfoComeFromTheConfigurationAndDisconnectsRemove) {
    Sample sample;
    ASSERT_TRUE(sample.ready());
    auto& m = sample.management();
    GenericComponentConnections* c = m.getConnections();
    // ASSERT and not EXPECT, because the indexing below would be wrong with fewer entries.
    ASSERT_EQ(c->getNumSenders(), 2);
    ASSERT_EQ(c->getNumReceivers(), 1);
    const GenericComponentSender* feed = c->getSender(0);
    EXPECT_STREQ(feed->name, "feed");
    EXPECT_STREQ(feed->fromHost, "10.0.0.5");
    EXPECT_EQ(feed->fromPort, 4000);
    EXPECT_EQ(feed->firstId, 1u);
    EXPECT_EQ(feed->secondId, 2u);
    EXPECT_EQ(c->getSender(1)->firstId, 18446744073709551615ull);
    const GenericComponentReceiver* store = c->getReceiver(0);
    EXPECT_STREQ(store->name, "store");
    EXPECT_TRUE(store->slow);
    EXPECT_FALSE(store->disconnectIfSlow);
    ASSERT_NE(store->listeningOn[0], nullptr);
    EXPECT_STREQ(store->listeningOn[0], "10.0.0.1:5000");
    EXPECT_STREQ(store->listeningOn[1], "10.0.0.2:5000");
    // The list has no count of its own; a null pointer ends it, so the place after the second
    // address has to be null.
    EXPECT_EQ(store->listeningOn[2], nullptr);

    const GenericComponentInfo* all = m.getInfo("categories", true);
    EXPECT_STREQ(all->getCategory(), "categories");
    // The built-in category lists the others with the number of their entries as value: "limits"
    // holds maxClients and queue and gives "2", "build" holds only compiler and gives "1". The
    // order is that of the configuration.
    const GenericComponentInfoTuple* const* t = all->getTuples();
    ASSERT_NE(t[0], nullptr);
    EXPECT_STREQ(t[0]->getKey(), "limits");
    EXPECT_STREQ(t[0]->getValue(), "2");
    ASSERT_NE(t[1], nullptr);
    EXPECT_STREQ(t[1]->getKey(), "build");
    EXPECT_STREQ(t[1]->getValue(), "1");
    EXPECT_EQ(t[2], nullptr);
    const GenericComponentInfoTuple* const* limits = m.getInfo("limits", true)->getTuples();
    ASSERT_NE(limits[1], nullptr);
    EXPECT_STREQ(limits[1]->getKey(), "queue");
    EXPECT_STREQ(limits[1]->getValue(), "1024");
    EXPECT_THROW(m.getInfo("nosuch", true), GenericComponentManagementException);

    // Senders and receivers are looked up separately by their pair of IDs. 1:2 succeeds once and
    // is then gone, 3:4 is unknown among senders although a receiver has it, and 9:9 exists
    // nowhere.
    EXPECT_TRUE(m.disconnectSender(ComponentIDTuple(1, 2), "maintenance"));
    EXPECT_FALSE(m.disconnectSender(ComponentIDTuple(1, 2), "again"));
    EXPECT_FALSE(m.disconnectSender(ComponentIDTuple(3, 4), "a receiver's ids"));
    EXPECT_FALSE(m.disconnectReceiver(ComponentIDTuple(9, 9), "unknown"));
    EXPECT_TRUE(m.disconnectReceiver(ComponentIDTuple(3, 4), "maintenance"));
    // Fetched again to see the effect of the disconnects: "feed" and "store" are gone and "quiet"
    // is left.
    c = m.getConnections();
    ASSERT_EQ(c->getNumSenders(), 1);
    EXPECT_STREQ(c->getSender(0)->name, "quiet");
    EXPECT_EQ(c->getNumReceivers(), 0);
    EXPECT_NE(sample.log().find("sender feed (1:2) disconnected: maintenance"), std::string::npos);
}

// The answer to the `stats` request as docs/management-protocol.md gives it (N for each number).
std::string documentedStatsAnswer() {
    std::ifstream in(std::string(ZL_SOURCE_DIR) + "/docs/management-protocol.md");
    std::string line;
    while (std::getline(in, line)) {
        const std::string row = "| `stats` | ignored | `";
        if (line.rfind(row, 0) != 0) continue;
        const std::size_t end = line.find('`', row.size());
        return end == std::string::npos ? "" : line.substr(row.size(), end - row.size());
    }
    return "";
}

TEST(ZlsampleTest, AnswersItsOwnRequestsAndRefusesUnknownOnes) {
    Sample sample;
    ASSERT_TRUE(sample.ready());
    auto& m = sample.management();
    EXPECT_EQ(m.doRequest("echo", {"a", "b c"}, ""), "a b c");
    EXPECT_EQ(m.doRequest("echo", {}, ""), "");
    std::string stats = m.doRequest("stats", {}, "");
    EXPECT_NE(stats.find("senders=2 receivers=1"), std::string::npos) << stats;
    EXPECT_NE(stats.find("managementConnections=1"), std::string::npos) << stats;
    // The whole answer has the shape the protocol document gives, field for field.
    const std::string documented = documentedStatsAnswer();
    ASSERT_FALSE(documented.empty()) << "docs/management-protocol.md shows no stats answer";
    const std::regex shape(std::regex_replace(documented, std::regex("=N\\b"), "=[0-9]+"));
    EXPECT_TRUE(std::regex_match(stats, shape)) << stats << "\n is not " << documented;
    try {
        m.doRequest("nope", {}, "");
        ADD_FAILURE() << "accepted";
    } catch (const GenericComponentManagementException& e) {
        EXPECT_STREQ(e.what(), "unknown request type: nope");
    }
    EXPECT_STREQ(m.getName(), "zlsample");  // the connection is still good
}

TEST(ZlsampleTest, InjectedFaultsReachTheClient) {
    {
        // --fail may be repeated, one operation each. The text after "=" must reach the client
        // unchanged, and getType, which is not named, must still work.
        Sample sample({"--fail", "getName=disk on fire", "--fail", "doRequest=no requests today"});
        ASSERT_TRUE(sample.ready());
        auto& m = sample.management();
        try {
            m.getName();
            ADD_FAILURE() << "getName answered";
        } catch (const GenericComponentManagementException& e) {
            EXPECT_STREQ(e.what(), "disk on fire");
        }
        try {
            m.doRequest("echo", {"x"}, "");
            ADD_FAILURE() << "doRequest answered";
        } catch (const GenericComponentManagementException& e) {
            EXPECT_STREQ(e.what(), "no requests today");
        }
        EXPECT_STREQ(m.getType(), "sample");
    }
    {
        Sample sample({"--deep-ping-false", "--delay-ms", "300", "--close-mid-answer", "getPID"});
        ASSERT_TRUE(sample.ready());
        auto& m = sample.management();
        auto begin = Clock::now();
        EXPECT_FALSE(m.deepPing());
        // Only a lower bound is checked, as a busy machine may add any amount to the injected 300
        // ms.
        EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(300));
        EXPECT_THROW(m.getPID(), GenericComponentManagementException);
        // The session was cut in the middle of an answer and is of no more use. Dropping it makes
        // the next management() connect anew, which shows that the fault ended one session and not
        // the process.
        sample.dropConnection();
        EXPECT_TRUE(sample.process().running());
        EXPECT_STREQ(sample.management().getName(), "zlsample");
    }
}

TEST(ZlsampleTest, ShutdownIsAnsweredLoggedAndEndsWithStatusZero) {
    Sample sample;
    ASSERT_TRUE(sample.ready());
    // The client must get its answer before the component goes away, otherwise the call would
    // throw.
    EXPECT_NO_THROW(sample.management().shutdown("upgrade to 2.0"));
    auto result = sample.process().wait(15000);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    // Read only after the process has ended, so that its last line, "stopped", is already in the
    // file.
    std::string log = sample.log();
    EXPECT_NE(log.find("INFO shutdown requested through the management port: upgrade to 2.0"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("INFO shutting down (management request: upgrade to 2.0)"),
              std::string::npos);
    EXPECT_NE(log.find("INFO stopped"), std::string::npos);
}

TEST(ZlsampleTest, SignalsEndItCleanly) {
    // Each signal gets a process of its own, since the first one ends it.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        Sample sample;
        ASSERT_TRUE(sample.ready());
        EXPECT_STREQ(sample.management().getName(), "zlsample");  // a client is connected
        sample.process().signal(sig);
        auto result = sample.process().wait(15000);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, 0);
        // The signal's name comes from strsignal here too, so the test does not depend on the
        // wording of the C library.
        EXPECT_NE(sample.log().find(std::string("shutting down (signal ") + strsignal(sig) + ")"),
                  std::string::npos)
            << sample.log();
    }
}

TEST(ZlsampleTest, RefusesToStartWhereItWouldBeUnsafeOrCannotWork) {
    zltest::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"--address", "0.0.0.0"},
         1,
         "zlsample: refusing to listen on 0.0.0.0 without a key: anyone who can reach that address "
         "could command the component; give a key file and a clients file, or listen on a "
         "loopback address\n"},
        {{"--log-dir", dir.file("missing")},
         1,
         "zlsample: log directory " + dir.file("missing") +
             " is not a usable directory: No such file or directory\n"},
        {{"--config", dir.file("none.json")}, 1, "zlsample: cannot read configuration "},
        {{"--port", "99999"},
         2,
         "zlsample: --port value 99999 is out of range\nTry 'zlsample --help'.\n"},
        {{"--bogus"}, 2, "zlsample: unknown option '--bogus'\nTry 'zlsample --help'.\n"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.message);
        std::vector<std::string> args = {"--port", std::to_string(zltest::freePort()), "--log-dir",
                                         dir.path()};
        args.insert(args.end(), test.args.begin(), test.args.end());
        auto r = zltest::run(zltest::programPath("zlsample/zlsample"), args);
        EXPECT_EQ(r.exitCode, test.status);
        EXPECT_EQ(r.err.rfind(test.message, 0), 0u) << r.err;
    }
    auto help = zltest::run(zltest::programPath("zlsample/zlsample"), {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Usage: zlsample [options]\n", 0), 0u);
    EXPECT_NE(help.out.find("--close-mid-answer OP"), std::string::npos);
}

// Many short management sessions leave the component's memory, descriptors and threads where
// they were. Prints the resident memory figures.
TEST(ZlsampleTest, ConnectAndLeaveCyclesCostNothingLasting) {
    Sample sample;
    ASSERT_TRUE(sample.ready());
    pid_t pid = sample.process().pid();
    auto cycle = [&] {
        GenericComponentManagement* m = connectToGenericComponentWithTimeout(
            "127.0.0.1", static_cast<unsigned short>(sample.port()), 10000);
        m->getPID();
        disconnectFromGenericComponent(m);
    };
    // Fewer under qemu and the sanitizers, where every cycle costs several times more.
    const int kWarmUp = underEmulator() ? 100 : 1000;
    const int kCycles = underEmulator() ? 1000 : kSanitized ? 3000 : 10000;
    for (int i = 0; i < kWarmUp; ++i) cycle();
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    int descriptors = countEntries(fdDir);
    int threads = countEntries(taskDir);
    long rssBefore = statusKb(pid, "VmRSS");
    for (int i = 0; i < kCycles; ++i) cycle();
    // At most: the count before may still include the last warm-up connection.
    EXPECT_TRUE(eventually([&] { return countEntries(fdDir) <= descriptors; }))
        << countEntries(fdDir) << " descriptors, " << descriptors << " before";
    // The number of threads must match exactly, so sessions may neither leave a thread behind nor
    // end one that was there before.
    EXPECT_EQ(countEntries(taskDir), threads);
    long rssAfter = statusKb(pid, "VmRSS");
    std::printf(
        "zlsample VmRSS over %d connect/query/disconnect cycles: %ld kB -> %ld kB (%+ld kB)\n",
        kCycles, rssBefore, rssAfter, rssAfter - rssBefore);
    ::testing::Test::RecordProperty("rss_growth_kb", std::to_string(rssAfter - rssBefore));
    // A leak of a few hundred bytes per session would show as megabytes here. Under the
    // sanitizers freed memory is quarantined, and under qemu the emulator's own memory counts.
    if (!kSanitized && !underEmulator()) {
        // 1024 kB over 10000 cycles allows about 105 bytes per session. A leak of 300 bytes each
        // would add up to roughly 2930 kB and fail.
        EXPECT_LT(rssAfter - rssBefore, 1024);
    }
    EXPECT_STREQ(sample.management().getName(), "zlsample");
}

// --- peers that never complete the handshake --------------------------------------------------

using zltest::Attack;
using zltest::frameOf;

// During each attack an operator's `probectl -N` gets through within the bound, every time,
// and the component's memory stays small and returns to where it was. The same attacks on a
// component with a key are played in zlsample_keyed_test.cpp, with a listed client as the probe.
TEST(ZlsampleAttackTest, UnauthenticatedPeersLockNobodyOutAndHoldNoMemory) {
    // The goal is 1 s; the emulator and the sanitizers run everything several times slower.
    const auto bound = std::chrono::milliseconds(underEmulator() ? 6000 : kSanitized ? 5000 : 1000);
    // Resident memory the attacks may add: 16 MiB in all for the plain native build; under the
    // emulator the process measured is qemu's, so only the growth is checked; under the
    // sanitizers it is not checked.
    const bool absoluteMemory = !underEmulator() && !kSanitized;

    const std::string pingFrame = frameOf(R"({"args":{},"id":1,"op":"ping","type":"request"})");
    const std::string plainHello =
        frameOf(R"({"protocol":"zl-management","type":"hello","versions":[3]})");

    struct Case {
        const char* what;
        int connections;
        int periodMs;
        Attack::Step opening, tick;
    };
    const Case cases[] = {
        // Without a key: 256 clients past the handshake that ping now and then.
        {"256 idle pinging clients", 256, 200,
         [&](int fd) { Attack::sendAll(fd, plainHello + pingFrame); }, nullptr},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        Sample sample;
        ASSERT_TRUE(sample.ready()) << sample.process().err();
        const pid_t pid = sample.process().pid();
        ASSERT_TRUE(zltest::run(zltest::programPath("probectl/probectl"),
                                {"-p", std::to_string(sample.port()), "-N"})
                        .exitCode == 0);
        const long baseline = statusKb(pid, "VmRSS");
        long highest = baseline;
        {
            Attack attack(sample.port(), test.connections, test.periodMs, test.opening, test.tick);
            ASSERT_TRUE(eventually([&] { return attack.opened() >= test.connections; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            for (int probe = 0; probe < 5; ++probe) {
                zltest::RunOptions o;
                o.timeoutMs = 20000;
                const auto start = Clock::now();
                const zltest::Result r =
                    zltest::run(zltest::programPath("probectl/probectl"),
                                {"-p", std::to_string(sample.port()), "-N"}, o);
                const auto took = Clock::now() - start;
                EXPECT_EQ(r.exitCode, 0) << "probe " << probe << ": " << r.err;
                EXPECT_LE(took, bound)
                    << "probe " << probe << " took "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
                highest = std::max(highest, statusKb(pid, "VmRSS"));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        EXPECT_TRUE(sample.process().running());
        // AddressSanitizer keeps freed memory in quarantine: resident memory says nothing there.
        if (kSanitized) continue;
        zltest::expectAttackMemoryBounded(pid, baseline, highest, absoluteMemory);
    }
}

}  // namespace
