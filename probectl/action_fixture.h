// The action block against the in-process fake component: the option record filled from a
// command line, the block performed under the run's top-level handler, the streams captured.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "action_block.h"
#include "actions.h"
#include "capture.h"
#include "fake_management.h"
#include "json_report.h"
#include "probectl/options.h"
#include "run_state.h"

namespace probectl_test {

class ActionBlock : public testing::Test {
  protected:
    void SetUp() override {
        resetOptions();
        fake.infos = {{"a", &infoA}, {"b", &infoB}, {"categories", &infoAll}};
        run.management = &fake;
    }

    // Parses a command line (without the program name) into the option record.
    void parse(std::vector<std::string> args) {
        resetOptions();
        args_ = std::move(args);
        args_.insert(args_.begin(), "probectl");
        std::vector<char*> argv;
        for (auto& a : args_) argv.push_back(a.data());
        ASSERT_EQ(scanArguments(static_cast<int>(argv.size()), argv.data()),
                  ParseOutcome::kAccepted);
    }

    // The action stage as the run performs it: the block under the top-level handler.
    void perform() {
        run.failureMessage = "Failed to perform requested management actions";
        run.failureAction = "actions";
        run.json = options.json ? &json : nullptr;
        run.exitStatus = 0;
        try {
            performActions(run);
        } catch (...) {
            reportFailure(run);
        }
    }

    // With --json: the object the run would end with, parsed back with its keys in order.
    nlohmann::ordered_json object() const {
        std::ostringstream text;
        json.write(text);
        return nlohmann::ordered_json::parse(text.str());
    }

    // What a plain text run of `args` writes to standard error, and its exit status: another
    // output's run of the same actions must match them.
    struct TextRun {
        std::string err;
        int status = 0;
    };
    TextRun textRun(const std::vector<std::string>& args) {
        StreamCapture text;
        parse(args);
        perform();
        return {text.err(), run.exitStatus};
    }

    void fail(const std::string& op, Failure::Kind kind = Failure::kManagement) {
        fake.failures[op] = {kind, "boom"};
    }

    FakeInfo infoA{"a", {{"k1", "v1"}, {"k2", "v2"}}};
    FakeInfo infoB{"b", {}};
    FakeInfo infoAll{"categories", {{"a", "2"}, {"b", "0"}}};
    FakeManagement fake;
    RunState run;
    JsonReport json;
    StreamCapture capture;

  private:
    std::vector<std::string> args_;
};

}  // namespace probectl_test
