// The process frame seen from outside: the programs frame_probe and interposer_probe run as
// real processes (under qemu-arm in the armhf build).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "process.h"

namespace {

// Must match the text main() writes character for character, newline included, because the tests
// compare the whole of standard error with it.
const char kInvalidArguments[] = "Invalid characters for this locale on command line... exiting\n";
const char kOutOfMemory[] = "Out of memory: an allocation failed\n";
// Cleared in the locale tests so that a setting inherited from the test run cannot outrank the one
// under test: an inherited LC_ALL would beat a case that sets only LANG. Some cases name LC_ALL in
// both lists and rely on the set value winning.
const std::vector<std::string> kLocaleVariables = {"LC_ALL", "LC_CTYPE", "LANG"};

using zltest::underEmulator;

// Runs one program from the common directory in a process of its own, so each call sees a fresh
// main(), locale and allocator state. Whatever the two environment lists do not name is left to
// zltest::run's defaults.
zltest::Result runProbe(const std::string& program, const std::vector<std::string>& args,
                        std::vector<std::string> setEnv = {},
                        std::vector<std::string> unsetEnv = {}) {
    zltest::RunOptions options;
    options.setEnv = std::move(setEnv);
    options.unsetEnv = std::move(unsetEnv);
    return zltest::run(zltest::programPath("common/" + program), args, options);
}

// Picks the line by testing the prefix at position 0 only. The result has no trailing newline, and
// it is empty when the kernel does not report the field, which the caller takes as the reason to
// skip.
std::string thpLine(const std::string& status) {
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("THP_enabled:", 0) == 0) return line;
    }
    return "";
}

// "THP_enabled: 0" with any whitespace after the colon, as the kernel writes a tab.
std::string normalised(const std::string& line) {
    // Only whitespace directly after a colon is replaced, so the newline that ends a probe's
    // output survives and has to be part of the expected text.
    return std::regex_replace(line, std::regex(":\\s+"), ": ");
}

// The kernel passes this setting on through fork and exec, so the test's own status line tells
// what a child should show when the variable is unset.
TEST(Entry, DisableThpSwitchesTransparentHugePagesOffWhateverItsValue) {
    std::ifstream self("/proc/self/status");
    std::string ours = thpLine(std::string(std::istreambuf_iterator<char>(self), {}));
    if (ours.empty()) GTEST_SKIP() << "this kernel does not show THP_enabled in /proc/self/status";

    zltest::Result unset = runProbe("frame_probe", {"thp"}, {}, {"ZL_DISABLE_THP"});
    EXPECT_EQ(unset.exitCode, 0);
    EXPECT_EQ(unset.err, "");
    // Inherited from whoever started us; only the switch may change it.
    EXPECT_EQ(normalised(unset.out), normalised(ours) + "\n");

    // main() only asks whether the variable exists, so the empty string and "0" switch huge pages
    // off just as "1" does.
    for (const char* value : {"", "1", "0"}) {
        SCOPED_TRACE(std::string("ZL_DISABLE_THP='") + value + "'");
        zltest::Result r =
            runProbe("frame_probe", {"thp"}, {std::string("ZL_DISABLE_THP=") + value});
        // The output line is not compared in this branch: the prctl failed there, so the state is
        // still the inherited one.
        if (underEmulator()) {
            // qemu-arm does not pass this prctl on (EINVAL): the failure path is what runs, and
            // the tool must carry on.
            EXPECT_EQ(r.err, "Disabling Transparent Huge Pages Failed -1 errno 22\n");
        } else {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(normalised(r.out), "THP_enabled: 0\n");
        }
        EXPECT_EQ(r.exitCode, 0);
    }
}

// main() converts every argument before it calls zl_main, so one bad argument leaves standard
// output empty. In the second case "ok" converts without trouble, yet no "arg" line for it
// appears.
TEST(Entry, ArgumentsInvalidForTheLocaleStopTheProgramBeforeItRuns) {
    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::vector<std::string> args;
    };
    // Each argument breaks UTF-8 in its own way: 0xff occurs in no character, 0xc3 needs one more
    // byte and 0xe9 needs two more.
    const Case cases[] = {
        {"0xFF under UTF-8", {"LC_ALL=en_US.UTF-8"}, {"args", "\xff"}},
        {"truncated character after a good one", {"LANG=en_US.UTF-8"}, {"args", "ok", "a\xc3"}},
        {"C locale counts as UTF-8", {"LC_ALL=C"}, {"args", "caf\xe9"}},
    };
    for (const Case& c : cases) {
        zltest::Result r = runProbe("frame_probe", c.args, c.env, kLocaleVariables);
        EXPECT_EQ(r.exitCode, 1) << c.what;
        EXPECT_EQ(r.err, kInvalidArguments) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
    }
}

// Follows an argument through both directions: "arg" is what main() handed over, "back" comes from
// zl_UTF8ToCstr and "shown" from convertFromUTF8. In Latin-1 the byte e9 arrives as c3a9 and
// returns as e9.
TEST(Entry, ArgumentsArriveAsUtf8AndConvertBack) {
    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::string argument;
        std::string expected;  // hex, as the probe prints it
    };
    // A hex escape swallows every hex digit after it, so a new case with a letter from a to f or a
    // digit right behind an escape needs its literal split in two. The "t" in the Latin-1 case
    // ends the escape by itself.
    const Case cases[] = {
        {"UTF-8 locale",
         {"LC_ALL=en_US.UTF-8"},
         "caf\xc3\xa9",
         "arg 636166c3a9\n"
         "back 636166c3a9\n"
         "shown 636166c3a9\n"
         "shown_euro e282ac\n"},
        {"no locale at all",
         {},
         "caf\xc3\xa9",
         "arg 636166c3a9\n"
         "back 636166c3a9\n"
         "shown 636166c3a9\n"
         "shown_euro e282ac\n"},
        // The euro sign has no place in Latin-1: shown as '?'.
        {"Latin-1 locale",
         {"LC_ALL=en_US.ISO-8859-1"},
         "\xe9t\xe9",
         "arg c3a974c3a9\n"
         "back e974e9\n"
         "shown e974e9\n"
         "shown_euro 3f\n"},
        {"Latin-1 through LANG",
         {"LANG=en_US.ISO-8859-1"},
         "\xff",
         "arg c3bf\n"
         "back ff\n"
         "shown ff\n"
         "shown_euro 3f\n"},
    };
    for (const Case& c : cases) {
        zltest::Result r =
            runProbe("frame_probe", {"roundtrip", c.argument}, c.env, kLocaleVariables);
        EXPECT_EQ(r.exitCode, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, c.expected) << c.what;
    }
}

// A secret on the command line can be taken out of the argument area that other users read in
// /proc, argument by argument, while the program's own UTF-8 copies stay.
TEST(Entry, AnOriginalArgumentCanBeWipedInPlace) {
    // /proc/self/cmdline shows the emulator's argument area there, which the program can't reach.
    if (underEmulator()) GTEST_SKIP() << "/proc shows the emulator's command line";
    const std::string probe = zltest::programPath("common/frame_probe");
    const struct {
        std::string index;
        std::string shown;  // after "<probe>|wipe|<index>|", a wiped byte shown as "|" too
    } cases[] = {
        {"4", "one|" + std::string(6, '|') + "|three|"},
        {"3", std::string(3, '|') + "|secret|three|"},
        {"9", "one|secret|three|"},
        {"-1", "one|secret|three|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        zltest::Result r = runProbe("frame_probe", {"wipe", c.index, "one", "secret", "three"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::string shown = probe + "|wipe|" + c.index + "|" + c.shown;
        EXPECT_EQ(r.out, shown + "\none\nsecret\nthree\n");
    }
}

TEST(Entry, TheExitStatusIsWhatZlMainReturns) {
    // None of these is 1, which main() returns for its own failures, or 64, which the probe
    // returns for wrong usage. An exit status keeps only eight bits, so values added here must
    // stay below 256.
    for (int status : {0, 2, 3, 42}) {
        EXPECT_EQ(runProbe("frame_probe", {"status", std::to_string(status)}).exitCode, status);
    }
}

// Turns lines such as "malloc0.header=16" into a map, splitting at the first equals sign. Lines
// without one are ignored and a repeated name keeps its last value. A value that does not start
// with a number makes stoll throw, which fails the test.
std::map<std::string, long long> parse(const std::string& out) {
    std::map<std::string, long long> values;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) {
            values[line.substr(0, eq)] = std::stoll(line.substr(eq + 1));
        }
    }
    return values;
}

// Sanitizer builds leave the interposer out: the sanitizer owns the allocator there.
#define SKIP_WITHOUT_INTERPOSER() \
    if (!ZL_INTERPOSER_BUILT) GTEST_SKIP() << "built without the allocation interposer"

// The search resumes one character after each hit, so overlapping hits would count too. The
// out-of-memory message cannot overlap itself, so for it the result is the number of reports.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Values that hold with tracking on and off alike.
const std::map<std::string, long long> kEitherWay = {
    {"header_width", static_cast<long long>(alignof(std::max_align_t))},
    {"malloc0.nonnull", 1},
    {"calloc_0_10.zeroed", 1},
    {"calloc_1_10.zeroed", 1},
    {"calloc_2_10.zeroed", 1},
    {"calloc_3_10.zeroed", 1},
    {"calloc_5_0.zeroed", 1},
    {"calloc_64_3.zeroed", 1},
    {"calloc_0_max.nonnull", 1},
    {"calloc_max_0.nonnull", 1},
    {"calloc_0_64m.peak_rise_small", 1},
    {"aligned_alloc_odd.ok", 1},
    {"usable_100", 1},
    {"aligned_new.aligned", 1},
    {"balanced.bytes_diff", 0},
    {"balanced.blocks_diff", 0},
    {"posix_memalign.ok", 1},
    {"aligned_alloc.ok", 1},
    {"memalign.ok", 1},
    {"valloc.ok", 1},
    {"pvalloc.ok", 1},
    {"memalign.realloc_kept", 1},
    {"aligned.bytes_diff", 0},
    {"aligned.blocks_diff", 0},
    {"overflow.malloc_null", 1},
    {"overflow.calloc_null", 1},
    {"overflow.realloc_null", 1},
    {"overflow.realloc_kept", 1},
    {"overflow_realloc.allocated", 0},
    {"overflow_realloc.freed", 0},
    {"overflow.bytes_diff", 0},
    {"free_null.allocated", 0},
    {"free_null.freed", 0},
    {"threads.ok", 1},
    {"threads.blocks_diff", 0},
};

// Checks only the names listed, so a probe may print more. A missing name fails instead of passing
// as 0, and it ends this helper but not the calling test.
void expectValues(const std::map<std::string, long long>& got,
                  const std::map<std::string, long long>& expected) {
    for (const auto& [name, value] : expected) {
        auto it = got.find(name);
        ASSERT_NE(it, got.end()) << name << " missing";
        EXPECT_EQ(it->second, value) << name;
    }
}

TEST(Interposer, WithTrackingOnBlocksCarryTheHeaderAndTheAccountingAgrees) {
    SKIP_WITHOUT_INTERPOSER();
    zltest::Result r = runProbe("interposer_probe", {}, {"ZL_MEMORY_TRACKING=1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto got = parse(r.out);
    // The header is as wide as the strictest basic alignment, so that the address after it stays
    // aligned. The expected sizes below are written in terms of w to hold on 32-bit and 64-bit
    // builds alike.
    const long long w = alignof(std::max_align_t);
    // calloc enlarges each element by q, the least whole number with q x count >= w: for
    // 3 x 10 that is 6 (w 16) or 3 (w 8). A zero count or size asks for no bytes: the header.
    const long long calloc3x10 = w == 16 ? 48 : 39;
    expectValues(got, kEitherWay);
    // The header values are whole block sizes, header space included. With w 16, calloc 2 x 10 has
    // q = 8 and gives 2 x 18 = 36, while 64 x 3 has q = 1 and gives 64 x 4 = 256. What
    // realloc_zero frees equals what realloc_null allocated.
    expectValues(got, {
                          {"malloc0.header", w},
                          {"malloc0.allocated", w},
                          {"realloc_null.header", 100 + w},
                          {"realloc_null.allocated", 100 + w},
                          {"realloc_null.freed", 0},
                          {"realloc_zero.nonnull", 1},
                          {"realloc_zero.header", w},
                          {"realloc_zero.allocated", w},
                          {"realloc_zero.freed", 100 + w},
                          {"calloc_0_10.header", w},
                          {"calloc_0_10.allocated", w},
                          {"calloc_0_64m.header", w},
                          {"calloc_0_64m.allocated", w},
                          {"calloc_1_10.header", 10 + w},
                          {"calloc_2_10.header", 2 * (10 + w / 2)},
                          {"calloc_3_10.header", calloc3x10},
                          {"calloc_3_10.allocated", calloc3x10},
                          {"calloc_5_0.header", w},
                          {"calloc_5_0.allocated", w},
                          {"calloc_64_3.header", 64 * 4},
                      });
    // A lower bound, because the total may include blocks beyond the threads' own. Indexing yields
    // 0 for a missing name, which fails here as well.
    EXPECT_GE(got["threads.blocks_allocated"], 40000);
    // The three overflowing requests, each reported once.
    EXPECT_EQ(count(r.err, kOutOfMemory), 3u) << r.err;
}

TEST(Interposer, WithTrackingOffNothingIsCountedAndBlocksStillWork) {
    SKIP_WITHOUT_INTERPOSER();
    zltest::Result r = runProbe("interposer_probe", {}, {}, {"ZL_MEMORY_TRACKING"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto got = parse(r.out);
    expectValues(got, kEitherWay);
    expectValues(got, {
                          {"malloc0.allocated", 0},
                          {"realloc_null.allocated", 0},
                          {"calloc_3_10.allocated", 0},
                          {"threads.blocks_allocated", 0},
                          // The C library answers realloc(p, 0) by releasing p and returning
                          // null; nothing ran out, so nothing is reported for it.
                          {"realloc_zero.nonnull", 0},
                      });
    // Tests that the name is absent, not that it is zero: without tracking there is no header for
    // the probe to print.
    EXPECT_EQ(got.count("malloc0.header"), 0u);
    // Only the three overflowing requests.
    EXPECT_EQ(count(r.err, kOutOfMemory), 3u) << r.err;
}

// The C library's malloc checking: its debugging library preloaded (into the program, not into
// the emulator that runs it) at the strictest level.
std::vector<std::string> withMallocChecking(std::vector<std::string> env) {
    // The tunable needs the debugging library to have an effect, so the two are added together.
    // The foreign-block test also recognises this environment by its having more than one entry.
    env.push_back("GLIBC_TUNABLES=glibc.malloc.check=3");
    env.push_back(underEmulator() ? "QEMU_SET_ENV=LD_PRELOAD=libc_malloc_debug.so.0"
                                  : "LD_PRELOAD=libc_malloc_debug.so.0");
    return env;
}

const char kTrackingOn[] = "ZL_MEMORY_TRACKING=1";
const char kTrackingOff[] = "ZL_MEMORY_TRACKING=0";

// Runs the same probe as the two tests before it, but lets the C library judge every block handed
// to it, with header and without.
TEST(Interposer, UnderTheCLibrarysMallocCheckingBlocksStillWorkAndBalance) {
    SKIP_WITHOUT_INTERPOSER();
    for (const char* tracking : {kTrackingOff, kTrackingOn}) {
        SCOPED_TRACE(tracking);
        zltest::Result r = runProbe("interposer_probe", {}, withMallocChecking({tracking}));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        auto got = parse(r.out);
        // The dynamic linker merely warns about a library it cannot preload and starts the program
        // anyway. Without this check the test could pass with no malloc checking at work.
        expectValues(got, {{"malloc_debug_loaded", 1}});
        expectValues(got, kEitherWay);
        EXPECT_EQ(count(r.err, kOutOfMemory), 3u) << r.err;
    }
}

// The report of a failed allocation is itself a write that can fail, changing errno or raising
// SIGPIPE. Each case gives standard error a different broken state and expects the caller to see
// only a null result and ENOMEM.
TEST(Interposer, AFailedAllocationKeepsErrnoAndNeverEndsTheProcess) {
    SKIP_WITHOUT_INTERPOSER();
    struct Case {
        const char* how;  // where standard error leads, and the state of SIGPIPE
        long long blocked, pending;
    };
    const Case cases[] = {
        {"closed", 0, 0},
        {"pipe", 0, 0},          // SIGPIPE at its default: would end the process
        {"pipe-blocked", 1, 0},  // the one the report raised is discarded
        {"pipe-pending", 1, 1},  // one raised before stays
    };
    const long long enomem = ENOMEM;
    for (const char* tracking : {kTrackingOff, kTrackingOn}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(tracking) + ", " + c.how);
            zltest::Result r = runProbe("interposer_probe", {"oom", c.how}, {tracking});
            // Looked at before the exit code, since a process ended by SIGPIPE has no exit code of
            // its own to judge.
            ASSERT_EQ(r.termSignal, 0);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            auto got = parse(r.out);
            for (const char* call : {"malloc", "calloc", "realloc", "aligned_alloc", "memalign",
                                     "valloc", "pvalloc", "__libc_malloc"}) {
                expectValues(got, {{std::string(call) + ".null", 1},
                                   {std::string(call) + ".errno", enomem}});
            }
            // posix_memalign returns its error number instead of reporting it through errno, so it
            // is checked apart from the calls above.
            expectValues(got, {{"posix_memalign.rc", enomem},
                               {"sigpipe.blocked", c.blocked},
                               {"sigpipe.pending", c.pending}});
        }
    }
}

// Covers blocks obtained through the C library's own names or through the library opened with
// RTLD_DEEPBIND, then released through the frame. Such blocks have no header, so they must be told
// apart from the frame's own and leave the totals unchanged.
TEST(Interposer, BlocksThatNeverPassedThroughTheFrameGoUncountedToTheCLibrary) {
    SKIP_WITHOUT_INTERPOSER();
    // Without tracking no block carries a header, and these are plain C library blocks; the
    // debugging library would then judge blocks made past it, which it refuses with or without
    // the frame, so it runs with tracking on only.
    const std::vector<std::vector<std::string>> environments = {
        {kTrackingOff}, {kTrackingOn}, withMallocChecking({kTrackingOn})};
    for (const auto& env : environments) {
        SCOPED_TRACE(env.size() > 1 ? "tracking on, malloc checking" : env[0]);
        zltest::Result r = runProbe(
            "interposer_probe", {"foreign", zltest::programPath("common/libdirect_alloc.so")}, env);
        // The C library aborts on a pointer it does not recognise, which shows up here as a
        // signal, with its message in standard error.
        ASSERT_EQ(r.termSignal, 0) << r.err;
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        expectValues(parse(r.out), {
                                       {"malloc_debug_loaded", env.size() > 1 ? 1 : 0},
                                       {"libc_names.ours", 1},
                                       {"libc_malloc.released", 1},
                                       {"libc_malloc_0.released", 1},
                                       {"libc_memalign.released", 1},
                                       {"libc_malloc_1m.released", 1},
                                       {"deepbind_malloc.released", 1},
                                       {"deepbind_memalign.released", 1},
                                       {"deepbind_strdup.kept", 1},
                                       {"libc_free_of_ours.guard_kept", 1},
                                       {"libc_realloc.nonnull", 1},
                                       {"foreign.bytes_diff", 0},
                                       {"foreign.blocks_diff", 0},
                                       {"foreign.heap_sound", 1},
                                   });
    }
}

// Exit code 5 shows that printing the report does not disturb the program's status. The pattern
// has to match all of standard error, so a second line or any other message fails the test.
TEST(Interposer, TheMemoryReportAtExitIsOneConsistentLine) {
    SKIP_WITHOUT_INTERPOSER();
    const std::regex line(
        "zl memory: allocated (\\d+) bytes in (\\d+) blocks, freed (\\d+) bytes in (\\d+) "
        "blocks, live (\\d+) bytes, peak (\\d+) bytes\n");
    zltest::Result r =
        runProbe("frame_probe", {"status", "5"}, {"ZL_MEMORY_TRACKING=1", "ZL_MEMORY_REPORT=1"});
    EXPECT_EQ(r.exitCode, 5);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, line)) << r.err;
    // The matches point into r.err, so r must stay alive and unchanged while this is used.
    auto n = [&m](int i) { return std::stoull(m[i].str()); };
    EXPECT_GT(n(1), 0u);
    EXPECT_GT(n(2), 0u);
    // Live bytes are allocated minus freed. The peak is the highest live value reached, so it can
    // equal the final one but not lie below it.
    EXPECT_EQ(n(5), n(1) - n(3));
    EXPECT_GE(n(6), n(5));

    // The two variables work independently: tracking alone prints nothing, and the report alone
    // still prints its line, with every figure zero because nothing was counted.
    zltest::Result quiet =
        runProbe("frame_probe", {"status", "0"}, {"ZL_MEMORY_TRACKING=1"}, {"ZL_MEMORY_REPORT"});
    EXPECT_EQ(quiet.err, "");
    zltest::Result untracked =
        runProbe("frame_probe", {"status", "0"}, {"ZL_MEMORY_REPORT=1"}, {"ZL_MEMORY_TRACKING"});
    EXPECT_EQ(untracked.err,
              "zl memory: allocated 0 bytes in 0 blocks, freed 0 bytes in 0 blocks, live 0 bytes, "
              "peak 0 bytes\n");
}

}  // namespace
