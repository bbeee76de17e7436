// The child-process services the crash and concurrency tests stand on: a
// re-executed child's arguments, its ready signal, its exit code, and a kill
// that says whether it landed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/reliability_process.h"

namespace zavik::test {
namespace {

constexpr const char* kProcessChild = "ReliabilityProcess.DISABLED_Child";
const std::string kAwkwardText = "two words, \"quoted\", a trailing \\";

TEST(ReliabilityProcess, DISABLED_Child) {
    const char* role = std::getenv(kChildRoleVariable);
    if (role == nullptr) GTEST_SKIP() << "runs only as a re-executed child";
    const std::string name = role;
    if (name == "exit") {
        SignalReady();
        ExitChild(ChildArg("TEXT") == kAwkwardText ? std::atoi(ChildArg("CODE").c_str()) : 99);
    }
    if (name == "hang") {
        SignalReady();
        for (;;) SleepMicros(1000000);
    }
    ExitChild(3);  // "silent": ends without the ready signal
}

TEST(ReliabilityProcess, ChildGetsItsArgumentsAndEndsWithItsCode) {
    Child child = SpawnChild(kProcessChild, "exit", {{"TEXT", kAwkwardText}, {"CODE", "42"}});
    EXPECT_TRUE(WaitReady(child, 60000));
    EXPECT_EQ(WaitChild(child.pid, 60000), 42);
}

TEST(ReliabilityProcess, NoReadySignalFromAChildThatEndsWithoutIt) {
    Child child = SpawnChild(kProcessChild, "silent", {});
    EXPECT_FALSE(WaitReady(child, 60000));
    EXPECT_EQ(WaitChild(child.pid, 60000), 3);
}

TEST(ReliabilityProcess, KillLandsOnlyOnARunningChild) {
    Child hanging = SpawnChild(kProcessChild, "hang", {});
    ASSERT_TRUE(WaitReady(hanging, 60000));
    EXPECT_FALSE(WaitChild(hanging.pid, 200).has_value());
    EXPECT_TRUE(KillChild(hanging.pid));

    Child ending = SpawnChild(kProcessChild, "exit", {{"TEXT", kAwkwardText}, {"CODE", "0"}});
    ASSERT_TRUE(WaitReady(ending, 60000));
    SleepMicros(3000000);  // it ends right after the signal
    EXPECT_FALSE(KillChild(ending.pid));
}

}  // namespace
}  // namespace zavik::test
