// Trusted processes and the user-info record.
#include <filesystem>

#include "driver/port.h"
#include "driver_fixture.h"
#include "support/driver_peer.h"
#include "vesk.h"

namespace zavik::test {
namespace {

using ProcessUserTest = DriverTest;

std::string ProcRecord(int32_t type) {
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    return Utf8(u"插入可信进程------------------------------------------>：\r\n进程路径：") + exe +
           Utf8(u"\r\n进程类型：") + std::to_string(type) + "]\r\n";
}

TEST_F(ProcessUserTest, InsertProcRecordsTheCallerAndSendsPidAndType) {
    DriverPeer peer;
    ASSERT_EQ(VeskInsertProc(4321, 3), VESK_OK);
    EXPECT_EQ(peer.Messages(), std::vector<std::vector<uint8_t>>{Le32({14, 4321, 3})});
    EXPECT_EQ(peer.Requests().at(0).replyCapacity, 0u);
    EXPECT_EQ(peer.State().trustedProcesses.at(4321), 3u);
    uint32_t trusted = 0;
    ASSERT_EQ(VeskIsProcTrust(4321, &trusted), VESK_OK);
    EXPECT_EQ(trusted, 1u);
    std::string log = ErrorLog();
    EXPECT_EQ(Count(log, "[ERRORLEVEL=LEVEL_ERROR"), 1u);
    EXPECT_NE(log.find(ProcRecord(3)), std::string::npos) << log;
}

TEST_F(ProcessUserTest, InsertProcRecordsBeforeCheckingItsArguments) {
    DriverPeer peer;
    EXPECT_EQ(VeskInsertProc(0, 0), VESK_E_PARAM);
    EXPECT_EQ(VeskInsertProc(5, 0), VESK_E_PARAM);
    EXPECT_EQ(VeskInsertProc(0, 0xFFFFFFFF), VESK_E_PARAM);
    EXPECT_TRUE(peer.Messages().empty());
    EXPECT_EQ(Count(Trace(), "Vesk--> Insert proc invalid param \n"), 3u);
    std::string log = ErrorLog();
    EXPECT_EQ(Count(log, ProcRecord(0)), 2u) << log;
    EXPECT_EQ(Count(log, ProcRecord(-1)), 1u) << log;  // the type is shown signed
}

TEST_F(ProcessUserTest, InsertProcRecordsEvenWithoutDriverAndWithoutExecutablePath) {
    EXPECT_EQ(VeskInsertProc(1, 1), VESK_E_PORT_CONNECT);
    faults::Arm(faults::Point::ExePath, 1, 2);
    EXPECT_EQ(VeskInsertProc(1, 2), VESK_E_PORT_CONNECT);
    faults::Disarm();
    std::string log = ErrorLog();
    EXPECT_NE(log.find(ProcRecord(1)), std::string::npos) << log;
    EXPECT_NE(log.find(Utf8(u"进程路径：\r\n进程类型：2]")), std::string::npos) << log;
}

UserInfo SampleUser() {
    UserInfo info{};
    std::strcpy(info.accountName, "zhang.wei");
    for (size_t i = 20; i < sizeof info.accountName; ++i) info.accountName[i] = static_cast<char>(i);
    info.checkMode = VESK_CHECK_DEPARTMENT;
    return info;
}

TEST_F(ProcessUserTest, UserInfoTravelsAllItsBytes) {
    DriverPeer peer;
    UserInfo info = SampleUser();
    ASSERT_EQ(VeskInsertUserInfo(&info), VESK_OK);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
    EXPECT_EQ(peer.Messages().at(0), Concat(Le32({15}), std::vector<uint8_t>(bytes, bytes + 108)));

    UserInfo back;
    std::memset(&back, 0xEE, sizeof back);
    ASSERT_EQ(VeskGetUserInfo(&back), VESK_OK);
    EXPECT_EQ(std::memcmp(&back, &info, sizeof info), 0);
    EXPECT_EQ(peer.Messages().at(1), Le32({16}));
    EXPECT_EQ(peer.Requests().at(1).replyCapacity, 112u);
}

TEST_F(ProcessUserTest, GetUserInfoLeavesTheRecordOnFailure) {
    UserInfo info;
    std::memset(&info, 0x77, sizeof info);
    UserInfo before = info;
    EXPECT_EQ(VeskGetUserInfo(&info), VESK_E_PORT_CONNECT);
    DriverPeer peer;
    peer.FailCommand(kCmdGetUserInfo, -5);
    EXPECT_EQ(VeskGetUserInfo(&info), VESK_E_PORT_SEND);
    peer.SetRawReply(kCmdGetUserInfo, std::vector<uint8_t>(113, 1));  // more than offered
    EXPECT_EQ(VeskGetUserInfo(&info), VESK_E_PORT_SEND);
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
}

TEST_F(ProcessUserTest, MissingRecordsAnswer1000WithTheirDebugTexts) {
    DriverPeer peer;
    EXPECT_EQ(VeskInsertUserInfo(nullptr), VESK_E_PARAM);
    EXPECT_EQ(VeskGetUserInfo(nullptr), VESK_E_PARAM);
    EXPECT_EQ(Trace(), "Vesk--> Insert user info invalid param \nVesk--> Get user info invalid param \n");
    EXPECT_TRUE(peer.Messages().empty());
}

}  // namespace
}  // namespace zavik::test
