/*
 * Raises real signals in the test process and checks where they arrive, then covers the exception
 * type and starting and stopping the engine. Signal dispositions belong to the whole process, so
 * the signal tests share a fixture that saves them before each test and restores them after it.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <map>

#include "zlcommon.h"

namespace {

// Puts back the dispositions these tests change.
class SignalsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int s : kTouched) sigaction(s, nullptr, &saved_[s]);
    }
    void TearDown() override {
        for (int s : kTouched) sigaction(s, &saved_[s], nullptr);
    }
    // A test that changes another signal must add it here, or its handler stays installed for the
    // tests that follow.
    static constexpr int kTouched[] = {SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGINT};
    std::map<int, struct sigaction> saved_;
};

class RecordingHandler : public com::zelto::ShutdownSignalHandler {
  public:
    void invoke(int signal) override { last = signal; }
    volatile sig_atomic_t last = 0;
};

TEST_F(SignalsTest, ShutdownSignalsReachTheHandlerAndSigpipeIsIgnored) {
    RecordingHandler handler;
    // The library keeps this bare pointer after the test ends; restoring the dispositions in
    // TearDown is what disconnects it.
    com::zelto::signals_initialize2(nullptr, &handler, "Zelto test");
    for (int s : {SIGTERM, SIGHUP, SIGQUIT}) {
        handler.last = 0;
        // raise returns only after the handler has run, so the result can be read at once.
        ASSERT_EQ(raise(s), 0);
        EXPECT_EQ(handler.last, s) << strsignal(s);
    }
    struct sigaction pipe = {};
    sigaction(SIGPIPE, nullptr, &pipe);
    EXPECT_EQ(pipe.sa_handler, SIG_IGN);
    EXPECT_EQ(raise(SIGPIPE), 0);  // still alive
}

volatile sig_atomic_t interrupted = 0;
void onInterrupt(int signal) {
    interrupted = signal;
}

TEST_F(SignalsTest, SetupHandlerRunsTheFunctionOnSigint) {
    interrupted = 0;
    com::zelto::setupHandler(2, onInterrupt);
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_EQ(interrupted, SIGINT);
}

TEST_F(SignalsTest, AnImpossibleHandlerIsReportedAsAnEngineException) {
    // The system refuses a handler for SIGKILL, and install turns that failure into the exception.
    EXPECT_THROW(com::zelto::setupHandler(SIGKILL, onInterrupt), com::zelto::EngineException);
}

TEST(EngineException, CarriesItsMessageThroughCopies) {
    com::zelto::EngineException original("cannot connect to 127.0.0.1:15903");
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is under test
    com::zelto::EngineException copy = original;
    const std::exception& asBase = copy;
    EXPECT_STREQ(asBase.what(), "cannot connect to 127.0.0.1:15903");
    EXPECT_STREQ(copy.getWarnings(), "");
    EXPECT_STREQ(com::zelto::EngineException(nullptr).what(), "");
}

TEST(Engine, StartsForANamedProgramAndShutsDownAnyNumberOfTimes) {
    EXPECT_THROW(com::zelto::engine::engineInit(""), com::zelto::EngineException);
    EXPECT_NO_THROW(com::zelto::engine::engineInit("probectl"));
    com::zelto::engine::engineShutdown();
    // A second shutdown in a row does no harm, and the engine can start again afterwards.
    com::zelto::engine::engineShutdown();
    EXPECT_NO_THROW(com::zelto::engine::engineInit("probectl"));
    com::zelto::engine::engineShutdown();
}

}  // namespace
