// PrivRange.dat: presence of a range after descrambling, and the failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "access/access.h"
#include "platform/faults.h"
#include "priv_range_file.h"

namespace zavik::test {
namespace {

class PrivRange : public ::testing::Test {
protected:
    void SetUp() override {
        Sandbox::Get().DefaultDeploy();
        Sandbox::Get().ClearDebugOutput();
        // On Windows the folder is the machine's, shared with the error logs
        // ("zavik" names the same folder): it goes only when empty.
        RemovePrivRange();
        std::error_code ec;
        std::filesystem::remove(PrivRangeFolder(), ec);
    }
    void TearDown() override {
        faults::Disarm();
        // On Windows the file is the machine's and outlives the sandbox.
        RemovePrivRange();
        Sandbox::Get().DefaultDeploy();
    }
};

TEST_F(PrivRange, MissingFileCreatesTheFolder) {
    EXPECT_EQ(PrivilegeRangePresent(), VESK_E_PRIV_RANGE_MISSING);
    EXPECT_TRUE(std::filesystem::is_directory(PrivRangeFolder()));
}

TEST_F(PrivRange, Contents) {
    const struct {
        const char* name;
        std::string plain;
        ResultCode expected;
    } cases[] = {
        {"empty file", "", VESK_E_PRIV_RANGE_EMPTY},
        {"first byte is the bar", "|", 0},
        {"bar inside a range text", "20260101-20261231|docs", 0},
        {"bar only after a zero byte", std::string("abc\0|", 5), VESK_E_PRIV_RANGE_EMPTY},
        {"six bytes equal to the key", std::string(6, '\0'), VESK_E_PRIV_RANGE_EMPTY},
        {"no bar", "20260101-20261231", VESK_E_PRIV_RANGE_EMPTY},
        {"bar far into a long file", std::string(100000, 'x') + "|", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WritePrivRange(c.plain);
        EXPECT_EQ(PrivilegeRangePresent(), c.expected);
    }
    // The scrambled bytes themselves: a plain '|' in the file is not a range.
    WriteFile(PrivRangePath(), std::string("||||||"));
    EXPECT_EQ(PrivilegeRangePresent(), VESK_E_PRIV_RANGE_EMPTY);
}

TEST_F(PrivRange, MissingKeySettingRefusesAndNamesTheSetting) {
    WritePrivRange("|");
    Sandbox::Get().WriteDeploySettings("[Deployment]\nAnsiCodePage=65001\n");
    EXPECT_EQ(PrivilegeRangePresent(), VESK_E_PRIV_RANGE_OPEN);
    const std::string trace = Sandbox::Get().ReadDebugOutput();
    EXPECT_NE(trace.find("PrivRangeKey"), std::string::npos);
    EXPECT_EQ(trace.find(kSandboxPrivRangeKey), std::string::npos);
}

TEST_F(PrivRange, InjectedFailures) {
    WritePrivRange("a|b");
    const std::string before = ReadFile(PrivRangePath());
    const struct {
        faults::Point point;
        ResultCode expected;
    } cases[] = {
        {faults::Point::FileOpen, VESK_E_PRIV_RANGE_OPEN},
        {faults::Point::FileRead, VESK_E_FILE_READ},
        {faults::Point::Alloc, VESK_E_NO_MEMORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(faults::PointName(c.point));
        faults::Arm(c.point, 1, 5);
        EXPECT_EQ(PrivilegeRangePresent(), c.expected);
        EXPECT_TRUE(faults::Fired());
    }
    // Every fallible step in turn; the file is never changed.
    for (uint32_t n = 1;; ++n) {
        faults::Arm(faults::Point::Any, n, 5);
        ResultCode rc = PrivilegeRangePresent();
        bool fired = faults::Fired();
        faults::Disarm();
        EXPECT_EQ(ReadFile(PrivRangePath()), before);
        if (!fired) {
            EXPECT_EQ(rc, 0u);
            break;
        }
        ASSERT_LT(n, 50u);
    }
}

}  // namespace
}  // namespace zavik::test
