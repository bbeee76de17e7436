// The tray pipe client and the user-info exports against an in-process tray
// on the real named pipe of the account (the console user is found through
// the console session headless, as there is no taskbar).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "identity/tray.h"
#include "platform/faults.h"
#include "support/faults_util.h"
#include "support/tray_peer.h"
#include "win32/win32_support.h"

namespace zavik::test {
namespace {

const std::string kReply = TrayPeer::Fields("alice", "131072", "3", "12", "Sales");

class Win32Tray : public ::testing::Test {
protected:
    void SetUp() override { Sandbox::Get().ClearDebugOutput(); }
    void TearDown() override { faults::Disarm(); }
    static std::string Debug() { return Sandbox::Get().ReadDebugOutput(); }
    static bool Read(std::string& reply) {
        uint8_t buffer[kTrayReplySize] = {};
        bool ok = ReadTrayReply(buffer);
        reply.assign(reinterpret_cast<const char*>(buffer), sizeof(buffer));
        return ok;
    }
};

TEST_F(Win32Tray, ReadsTheReplyUpTo1023Bytes) {
    for (size_t size : {kReply.size(), size_t{1023}, size_t{2000}, size_t{1} << 20}) {
        SCOPED_TRACE(size);
        std::string text = size == kReply.size() ? kReply : std::string(size, 'z');
        TrayPeer tray(text);
        std::string reply;
        ASSERT_TRUE(Read(reply));
        size_t kept = std::min<size_t>(size, 1023);
        EXPECT_EQ(reply.substr(0, kept), text.substr(0, kept));
        EXPECT_EQ(reply.find_first_not_of('\0', kept), std::string::npos);
    }
    EXPECT_EQ(Debug(), "");
}

TEST_F(Win32Tray, NoTrayRunning) {
    std::string reply;
    EXPECT_FALSE(Read(reply));
    EXPECT_EQ(Debug(), " WaitNamedPipe failed in GetUserInfo");
    uint32_t loggedIn = 7;
    EXPECT_EQ(VeskLoginCheck(&loggedIn), VESK_E_PIPE);
    EXPECT_EQ(loggedIn, 7u);
}

TEST_F(Win32Tray, NobodyAtTheConsoleTouchesNoPipe) {
    TrayPeer tray(kReply);
    // No taskbar (headless) and the session query faulted: no account.
    ArmedFault noSessionUser(faults::Point::Taskbar, 2, 1168);
    std::string reply;
    EXPECT_FALSE(Read(reply));
    EXPECT_EQ(Debug(), "GetMapName failed in GetUserInfo");
    EXPECT_EQ(tray.Connections(), 0u);
}

TEST_F(Win32Tray, TrayThatClosesOrNeverWritesFailsTheRead) {
    TrayPeer tray(kReply);
    tray.CloseWithoutWriting();
    std::string reply;
    EXPECT_FALSE(Read(reply));
    tray.NeverWrite();
    EXPECT_FALSE(Read(reply));  // ends by the read's time limit
    // The debug text ends in a full-width '！', which this ANSI page cannot
    // hold, so none is sent (cp936/ checks the text itself).
    EXPECT_EQ(Debug(), "");
}

TEST_F(Win32Tray, ARefusedFirstOpenIsRetried) {
    TrayPeer tray(kReply);
    ArmedFault foreign(faults::Point::PeerCheck, 1, 0);
    std::string reply;
    EXPECT_TRUE(Read(reply));
    EXPECT_TRUE(faults::Fired());
    EXPECT_EQ(reply.substr(0, kReply.size()), kReply);
}

TEST_F(Win32Tray, UserInfoAndLoginCheck) {
    TrayPeer tray(kReply);
    TrayUserInfo info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(VeskGetUserInfoEx(&info), 0u);
    EXPECT_STREQ(info.accountName, "alice");
    EXPECT_EQ(info.secretLevel, 3);
    EXPECT_STREQ(info.departmentName, "Sales");
    EXPECT_EQ(info.departmentId, 12);
    uint32_t loggedIn = 7;
    EXPECT_EQ(VeskLoginCheck(&loggedIn), 0u);
    EXPECT_EQ(loggedIn, 1u);
}

}  // namespace
}  // namespace zavik::test
