// The in-process peers on Windows: the reference driver on the real
// \\.\pipe\ZvekPort (listener pushes, a second instance, refused contexts,
// broken and idle clients) and the authorization server on Winsock.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/driver_fixture.h"
#include "driver/port.h"
#include "platform/platform.h"
#include "support/auth_peer.h"
#include "support/driver_peer.h"
#include "vesk.h"
#include "zvekd_model.h"

namespace zavik::test {
namespace {

using PeerPipeTest = DriverTest;
constexpr uint32_t kContext = 0x5A564B31;  // the sandbox's ListenerContext

TEST_F(PeerPipeTest, ListenerGetsPushedMessagesInOrder) {
    DriverPeer peer;
    platform::PortHandle listener = platform::kNoPort;
    uint32_t context = kContext;
    ASSERT_EQ(platform::PortConnect(kPortName, &context, sizeof context, &listener), 0) << platform::LastError();
    ASSERT_TRUE(peer.WaitForListener());
    EXPECT_EQ(peer.PushListenerMessage({1, 2, 3}), 1u);
    EXPECT_EQ(peer.PushListenerMessage(std::vector<uint8_t>(6200, 0xAB)), 1u);
    EXPECT_EQ(peer.PushListenerMessage(std::vector<uint8_t>(6201, 0)), 0u);  // over the limit
    std::vector<uint8_t> buffer(16 + 6200);
    ASSERT_EQ(platform::PortGetMessage(listener, buffer.data(), static_cast<uint32_t>(buffer.size())), 0);
    uint64_t first = 0;
    std::memcpy(&first, buffer.data() + 8, 8);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 16, buffer.begin() + 19), (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_EQ(platform::PortGetMessage(listener, buffer.data(), static_cast<uint32_t>(buffer.size())), 0);
    uint64_t second = 0;
    std::memcpy(&second, buffer.data() + 8, 8);
    EXPECT_GT(second, first);
    EXPECT_EQ(buffer[16 + 6199], 0xAB);
    platform::PortClose(listener);
}

TEST_F(PeerPipeTest, UnknownContextIsRefusedAndCommandsStillServed) {
    DriverPeer peer;
    platform::PortHandle listener = platform::kNoPort;
    uint32_t wrong = kContext + 1;
    EXPECT_EQ(platform::PortConnect(kPortName, &wrong, sizeof wrong, &listener), static_cast<int32_t>(0x80070005));
    EXPECT_EQ(listener, platform::kNoPort);
    EXPECT_EQ(VeskSetValue(7), 0u);
    uint32_t value = 0;
    EXPECT_EQ(VeskGetValue(&value), 0u);
    EXPECT_EQ(value, 7u);
}

TEST_F(PeerPipeTest, SecondInstanceOnTheSamePipeIsRefused) {
    DriverPeer peer;
    zvekd::Options options;
    options.socketPath = "\\\\.\\pipe\\ZvekPort";
    zvekd::DriverModel second(options);
    std::string error;
    EXPECT_FALSE(second.Start(&error));
    EXPECT_NE(error.find("another instance serves"), std::string::npos) << error;
    // The first one goes on serving.
    EXPECT_EQ(VeskSuspend(), 0u);
    EXPECT_TRUE(peer.State().suspended);
}

// A raw client on the pipe: the frames by hand.
// Between two clients the server needs a moment for the next instance: a
// client that finds the pipe busy waits for it, as the library does.
HANDLE OpenPort() {
    const wchar_t* name = L"\\\\.\\pipe\\ZvekPort";
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 50 && pipe == INVALID_HANDLE_VALUE; ++attempt) {
        pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE && GetLastError() != ERROR_PIPE_BUSY) break;
        if (pipe == INVALID_HANDLE_VALUE) WaitNamedPipeW(name, 2000);
    }
    if (pipe == INVALID_HANDLE_VALUE) return pipe;
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    return pipe;
}

TEST_F(PeerPipeTest, BrokenFramesCloseOnlyTheirConnection) {
    DriverPeer peer;
    for (const std::vector<uint8_t>& frame : {std::vector<uint8_t>{1, 2, 3},                              // short
                                              Le32({0x12345678, 0}),                                      // wrong magic
                                              Concat(Le32({0x4B56585A, 9}), std::vector<uint8_t>(4))}) {  // size lies
        HANDLE pipe = OpenPort();
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
        DWORD n = 0;
        ASSERT_TRUE(::WriteFile(pipe, frame.data(), static_cast<DWORD>(frame.size()), &n, nullptr));
        uint8_t reply[16];
        EXPECT_FALSE(::ReadFile(pipe, reply, sizeof reply, &n, nullptr));
        EXPECT_TRUE(GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_PIPE_NOT_CONNECTED)
            << GetLastError();
        CloseHandle(pipe);
    }
    EXPECT_EQ(VeskResume(), 0u);
}

TEST_F(PeerPipeTest, ManyClientsAtOnceAreServed) {
    DriverPeer peer;
    std::vector<HANDLE> pipes;
    for (int i = 0; i < 20; ++i) {
        HANDLE pipe = OpenPort();
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
        pipes.push_back(pipe);
    }
    // All of them hold an instance; the library still gets one of its own.
    EXPECT_EQ(VeskSetValue(3), 0u);
    for (HANDLE pipe : pipes) {
        std::vector<uint8_t> connect = Le32({0x4B56585A, 0});
        DWORD n = 0;
        ASSERT_TRUE(::WriteFile(pipe, connect.data(), 8, &n, nullptr));
        uint8_t status[8] = {};
        ASSERT_TRUE(::ReadFile(pipe, status, sizeof status, &n, nullptr)) << GetLastError();
        EXPECT_EQ(n, 4u);
        EXPECT_EQ(GetFromLe(status), 0u);
        CloseHandle(pipe);
    }
}

TEST_F(PeerPipeTest, StopEndsIdleAndListeningConnectionsAtOnce) {
    auto peer = std::make_unique<DriverPeer>();
    platform::PortHandle listener = platform::kNoPort;
    uint32_t context = kContext;
    ASSERT_EQ(platform::PortConnect(kPortName, &context, sizeof context, &listener), 0);
    HANDLE idle = OpenPort();
    ASSERT_NE(idle, INVALID_HANDLE_VALUE);
    ULONGLONG start = GetTickCount64();
    peer.reset();
    EXPECT_LT(GetTickCount64() - start, 2000u);
    uint8_t buffer[64];
    EXPECT_NE(platform::PortGetMessage(listener, buffer, sizeof buffer), 0);
    platform::PortClose(listener);
    CloseHandle(idle);
}

// Request: 56-byte header (command at 8, kind at 12, payload length at 52),
// 212-byte payload (minor id at 0, user at 48).
std::vector<uint8_t> AuthRequest(const std::string& user, const std::string& minor) {
    std::vector<uint8_t> request(56 + 212, 0);
    uint32_t words[3] = {1200, 2, 212};
    std::memcpy(&request[8], &words[0], 4);
    std::memcpy(&request[12], &words[1], 4);
    std::memcpy(&request[52], &words[2], 4);
    std::memcpy(&request[56], minor.data(), minor.size());
    std::memcpy(&request[56 + 48], user.data(), user.size());
    return request;
}

std::string AskAuth(uint16_t port, const std::vector<uint8_t>& request) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send(s, reinterpret_cast<const char*>(request.data()), static_cast<int>(request.size()), 0) ==
            static_cast<int>(request.size())) {
        char buffer[512];
        for (int n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
    }
    closesocket(s);
    return reply;
}

TEST(AuthPeerWinsock, AnswersFromItsRulesAndKeepsTheRequests) {
    AuthServerPeer server("bob m1 allow\n* * deny 1234\n");
    ASSERT_NE(server.port(), 0);
    std::string granted = AskAuth(server.port(), AuthRequest("bob", "m1"));
    ASSERT_EQ(granted.size(), 268u);
    EXPECT_EQ(granted.substr(56, 5), "grant");
    std::string denied = AskAuth(server.port(), AuthRequest("eve", "m1"));
    ASSERT_EQ(denied.size(), 268u);
    EXPECT_EQ(denied.substr(56, 4), "deny");
    uint32_t code = 0;
    std::memcpy(&code, denied.data() + 56 + 96, 4);
    EXPECT_EQ(code, 1234u);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].user, "bob");
    EXPECT_EQ(requests[1].decision, "deny 1234");
    EXPECT_EQ(server.Connections(), 2u);
}

TEST(AuthPeerWinsock, SilentServerIsCutAtStop) {
    AuthServerPeer server("* * allow\n");
    server.NeverAnswer();
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto request = AuthRequest("bob", "m1");
    send(s, reinterpret_cast<const char*>(request.data()), static_cast<int>(request.size()), 0);
    for (int i = 0; i < 200 && server.Requests().empty(); ++i) Sleep(10);
    ULONGLONG start = GetTickCount64();
    server.Stop();
    EXPECT_LT(GetTickCount64() - start, 2000u);
    char byte;
    EXPECT_LE(recv(s, &byte, 1, 0), 0);
    closesocket(s);
}

}  // namespace
}  // namespace zavik::test
