// The tray client's debug texts reach the debugger as GBK bytes on ANSI code
// page 936, the full-width characters included.
#include <gtest/gtest.h>

#include <string>

#include "identity/tray.h"
#include "support/sandbox.h"
#include "support/tray_peer.h"

namespace zavik::test {
namespace {

TEST(Win32TrayTexts936, ReadFailureText) {
    Sandbox& sandbox = Sandbox::Get();
    TrayPeer tray("reply");
    tray.CloseWithoutWriting();
    sandbox.ClearDebugOutput();
    uint8_t buffer[kTrayReplySize] = {};
    EXPECT_FALSE(ReadTrayReply(buffer));
    EXPECT_EQ(sandbox.ReadDebugOutput(), "ReadFile failed in GetUserInfo\xA3\xA1");
}

}  // namespace
}  // namespace zavik::test
