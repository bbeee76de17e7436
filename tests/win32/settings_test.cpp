// The deployment settings are kept between export calls while
// ZavikDeploy.ini stays unchanged; the file's identity and times on Windows
// tell when it changed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "support/driver_peer.h"
#include "vesk.h"
#include "win32/win32_support.h"

namespace zavik::test {
namespace {

// The transport is the setting whose effect shows at once: the pipe reaches
// the test's driver, the Filter Manager port (a stub under Wine) does not.
// Both versions have the same size, so only identity and times differ.
TEST(Win32Settings, AChangedFileTakesEffectAtTheNextCall) {
    Sandbox& sandbox = Sandbox::Get();
    DriverPeer driver;
    const std::string pipe = Sandbox::kDefaultDeployIni;
    const std::string line = "PortTransport=pipe\n";
    std::string filter = pipe;
    ASSERT_NE(filter.find(line), std::string::npos);
    filter.replace(filter.find(line), line.size(), "PortTransport=fltr\n");
    ASSERT_EQ(filter.size(), pipe.size());
    // 0: every read is kept, even of a file changed a moment ago, so the
    // change test alone decides; -1: the default.
    for (int64_t settled : {int64_t{0}, int64_t{-1}}) {
        platform::SetSettingsSettledForTesting(settled);
        for (uint32_t round = 0; round < 5; ++round) {
            sandbox.WriteDeploySettings(pipe);
            EXPECT_EQ(VeskSetValue(round), 0u) << settled << " round " << round;
            EXPECT_EQ(VeskSetValue(round), 0u) << settled << " round " << round << ", kept";
            sandbox.WriteDeploySettings(filter);
            EXPECT_EQ(VeskSetValue(round), static_cast<uint32_t>(VESK_E_PORT_CONNECT)) << settled << " round " << round;
        }
    }
    platform::SetSettingsSettledForTesting(-1);
    sandbox.DefaultDeploy();
    EXPECT_EQ(VeskSetValue(7), 0u);
    EXPECT_EQ(driver.State().value, 7u);
}

}  // namespace
}  // namespace zavik::test
