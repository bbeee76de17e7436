// The development stack that the tests of vesk share: one per test program,
// started before the first test and stopped after the last.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cli_process.h"
#include "support/sandbox.h"

namespace zavik::test {

// One stack per test program, in a short path: socket names have a length limit.
class CliStack : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Sandbox::Get();
        if (!PeersBuilt()) {
            skipReason_ = "the reference daemons are not built yet";
            return;
        }
        root_ = Sandbox::Get().Path("ds");
        VeskRun up = RunVesk({"dev", "up", "--root", root_});
        upOutput_ = up.out + up.err;
        upExit_ = up.exitCode;
        if (up.exitCode != 0 && LacksExport(up)) skipReason_ = up.err;
    }
    static void TearDownTestSuite() {
        if (!root_.empty()) RunVesk({"dev", "down", "--root", root_});
    }
    void SetUp() override {
        if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
        ASSERT_EQ(upExit_, 0) << upOutput_;
        env_ = {{"ZAVIK_ROOT", root_}};
    }

    VeskRun Vesk(const std::vector<std::string>& args) { return RunVesk(args, env_); }

    static std::string root_;
    static std::string upOutput_;
    static int upExit_;
    static std::string skipReason_;
    std::map<std::string, std::string> env_;
};


// The summary object of a JSON run (null when the last line is none).
inline const nlohmann::json& Summary(const std::vector<nlohmann::json>& lines) {
    static const nlohmann::json none;
    return !lines.empty() && lines.back().contains("summary") ? lines.back()["summary"] : none;
}

}  // namespace zavik::test
