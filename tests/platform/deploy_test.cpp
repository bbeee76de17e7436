#include <gtest/gtest.h>

#include <string>

#include "platform/backend.h"
#include "platform/platform.h"
#include "support/sandbox.h"

namespace zavik::test {
namespace {

using namespace zavik::platform;

class Deploy : public ::testing::Test {
protected:
    void SetUp() override { Sandbox::Get().DefaultDeploy(); }
    void TearDown() override { Sandbox::Get().DefaultDeploy(); }
};

TEST_F(Deploy, ReadsTheSandboxSettings) {
    DeploySettings s = ReadDeploySettings();
    ASSERT_TRUE(s.aesIv);
    EXPECT_EQ((*s.aesIv)[0], 0x00);
    EXPECT_EQ((*s.aesIv)[15], 0x0F);
    ASSERT_TRUE(s.sm4Iv);
    EXPECT_EQ((*s.sm4Iv)[0], 0x0F);
    EXPECT_EQ(s.configKey, std::optional<std::string>("TestConfigKey-0123456789abcdefgh"));
    EXPECT_EQ(s.privRangeKey, std::optional<std::string>("Zk7#q2"));
    EXPECT_EQ(s.listenerContext, std::optional<uint32_t>(0x5A564B31));
    EXPECT_EQ(s.ansiCodePage, 65001u);
#ifdef _WIN32
    // Wine's Filter Manager is a stub: the Windows sandbox's driver is the pipe.
    EXPECT_EQ(s.portTransport, "pipe");
#else
    EXPECT_EQ(s.portTransport, "fltmgr");
#endif
}

TEST_F(Deploy, MalformedValuesCountAsMissing) {
    Sandbox::Get().WriteDeploySettings(
        "[deployment]\n"
        "AesIv=000102030405060708090A0B0C0D0E0\n"     // 31 digits
        "Sm4Iv=0F0E0D0C0B0A09080706050403020G00\n"    // not hex
        "ConfigKey=short\n"
        "PrivRangeKey=seven77\n"
        "ListenerContext=0x100000000\n"               // over 32 bits
        "AnsiCodePage=1252\n"
        "PortTransport=tcp\n");
    DeploySettings s = ReadDeploySettings();
    EXPECT_FALSE(s.aesIv);
    EXPECT_FALSE(s.sm4Iv);
    EXPECT_FALSE(s.configKey);
    EXPECT_FALSE(s.privRangeKey);
    EXPECT_FALSE(s.listenerContext);
    EXPECT_EQ(s.ansiCodePage, 65001u);
    EXPECT_EQ(s.portTransport, "fltmgr");

    Sandbox::Get().WriteDeploySettings(
        "[Deployment]\nListenerContext=12x\nConfigKey=TestConfigKey-0123456789abcdef\tZ\nPrivRangeKey=\"Zk7 q2\"\n"
        "AnsiCodePage=936\nPortTransport=Pipe\n");
    s = ReadDeploySettings();
    EXPECT_FALSE(s.listenerContext);
    EXPECT_FALSE(s.configKey);  // a control character is no key character
    EXPECT_EQ(s.privRangeKey, std::optional<std::string>("Zk7 q2"));
    EXPECT_EQ(s.ansiCodePage, 936u);
    EXPECT_EQ(s.portTransport, "pipe");
}

TEST_F(Deploy, MissingFileGivesDefaults) {
    std::remove(DeploySettingsPath().c_str());
    DeploySettings s = ReadDeploySettings();
    EXPECT_FALSE(s.aesIv);
    EXPECT_FALSE(s.configKey);
    EXPECT_FALSE(s.listenerContext);
    EXPECT_EQ(s.ansiCodePage, 65001u);
    Sandbox::Get().WriteDeploySettings("[Deployment]\nListenerContext=4096\n");
    EXPECT_EQ(ReadDeploySettings().listenerContext, std::optional<uint32_t>(4096));
}

}  // namespace
}  // namespace zavik::test
