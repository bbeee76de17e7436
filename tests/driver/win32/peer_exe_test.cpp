// The peer programs on Windows: started with --daemon they return once the
// detached copy serves (or fail with its reason), and they are stopped by
// TerminateProcess on the pid of their pid file.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "driver/driver_fixture.h"
#include "platform/platform.h"
#include "win32/win32_support.h"

namespace zavik::test {
namespace {

using PeerExeTest = DriverTest;

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Ends the daemon named by a pid file; true when it was running.
bool StopByPidFile(const std::string& pidFile) {
    std::ifstream in(pidFile);
    DWORD pid = 0;
    if (!(in >> pid) || pid == 0) return false;
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return false;
    bool ok = TerminateProcess(process, 0) && WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ok;
}

class Daemon {
public:
    Daemon(const wchar_t* program, const std::string& pidFile, const std::wstring& arguments)
        : pidFile_(pidFile),
          code_(RunProcess(BesideMe(program), L"--daemon --pidfile \"" + Wide(pidFile) + L"\" " + arguments)) {}
    ~Daemon() {
        if (code_ == 0) StopByPidFile(pidFile_);
    }
    DWORD code() const { return code_; }

private:
    std::string pidFile_;
    DWORD code_;
};

TEST_F(PeerExeTest, DriverDaemonServesPushesAndRefusesASecondInstance) {
    std::string dir = Sandbox::Get().TestDir();
    std::u16string port = UniqueName(u"\\ZvekExe");
    std::wstring pipe = L"\\\\.\\pipe" + std::wstring(port.begin(), port.end());
    std::wstring portArg = L"--root \"" + Wide(dir) + L"\" --port " + pipe;
    Daemon daemon(L"zvekd.exe", dir + "/zvekd.pid", portArg);
    ASSERT_EQ(daemon.code(), 0u);
    EXPECT_TRUE(FileExists(dir + "/zvekd.pid"));

    // The second one fails in its detached copy; the parent reports it.
    EXPECT_EQ(RunProcess(BesideMe(L"zvekd.exe"), L"--daemon --pidfile \"" + Wide(dir) + L"/second.pid\" " + portArg),
              1u);
    EXPECT_FALSE(FileExists(dir + "/second.pid"));
    EXPECT_EQ(RunProcess(BesideMe(L"zvekd.exe"), portArg), 1u);

    platform::PortHandle listener = platform::kNoPort;
    uint32_t context = 0x5A564B31;
    ASSERT_EQ(platform::PortConnect(port.c_str(), &context, sizeof context, &listener), 0) << platform::LastError();
    // The daemon counts the listener once its handshake is through.
    EXPECT_EQ(RunProcess(BesideMe(L"zvekd.exe"), portArg + L" --push 0A0B0C"), 0u);
    uint8_t buffer[64] = {};
    ASSERT_EQ(platform::PortGetMessage(listener, buffer, sizeof buffer), 0);
    EXPECT_EQ(std::vector<uint8_t>(buffer + 16, buffer + 19), (std::vector<uint8_t>{0x0A, 0x0B, 0x0C}));
    EXPECT_EQ(RunProcess(BesideMe(L"zvekd.exe"), portArg + L" --push 0A0"), 2u);  // odd digits

    ASSERT_TRUE(StopByPidFile(dir + "/zvekd.pid"));
    EXPECT_NE(platform::PortGetMessage(listener, buffer, sizeof buffer), 0);
    platform::PortClose(listener);
    platform::PortHandle none = platform::kNoPort;
    EXPECT_EQ(platform::PortConnect(port.c_str(), nullptr, 0, &none), static_cast<int32_t>(0x80070002));
}

std::string ReadPipe(const std::wstring& name) {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 50 && pipe == INVALID_HANDLE_VALUE; ++attempt) {
        pipe = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE && GetLastError() != ERROR_PIPE_BUSY) return {};
        if (pipe == INVALID_HANDLE_VALUE) WaitNamedPipeW(name.c_str(), 2000);
    }
    std::string text;
    char buffer[256];
    DWORD n = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
    CloseHandle(pipe);
    return text;
}

TEST_F(PeerExeTest, TrayDaemonAnswersTheAccountsPipeFromItsReplyFile) {
    std::string dir = Sandbox::Get().TestDir();
    std::string account = Utf8(UniqueName(u"peeracct"));
    WriteFile(dir + "/reply.txt", "alice\r\nx\r\n1");
    Daemon daemon(L"zavik-trayd.exe", dir + "/tray.pid",
                  L"--root \"" + Wide(dir) + L"\" --account " + Wide(account) + L" --reply-file \"" + Wide(dir) +
                      L"/reply.txt\"");
    ASSERT_EQ(daemon.code(), 0u);
    std::wstring pipe = L"\\\\.\\pipe\\CtxTrayIconPipe" + Wide(account);
    EXPECT_EQ(ReadPipe(pipe), "alice\r\nx\r\n1");
    // Read again on every connection.
    WriteFile(dir + "/reply.txt", "bob");
    EXPECT_EQ(ReadPipe(pipe), "bob");
    // A second tray on the same pipe is refused.
    EXPECT_EQ(RunProcess(BesideMe(L"zavik-trayd.exe"),
                         L"--root \"" + Wide(dir) + L"\" --account " + Wide(account) + L" --reply x"),
              1u);
}

TEST_F(PeerExeTest, AuthDaemonWritesServerInfoAndAnswers) {
    std::string dir = Sandbox::Get().TestDir();
    WriteFile(dir + "/rules.txt", "* * deny 1234\n");
    Daemon daemon(L"zavik-authd.exe", dir + "/auth.pid",
                  L"--root \"" + Wide(dir) + L"\" --rules \"" + Wide(dir) + L"/rules.txt\"");
    ASSERT_EQ(daemon.code(), 0u);
    char folder[MAX_PATH + 1] = {};
    UINT n = GetSystemDirectoryA(folder, MAX_PATH + 1);
    std::string info = ReadFile(std::string(folder, n) + "\\ServerInfo.ini");
    size_t at = info.find("port=");
    ASSERT_NE(at, std::string::npos) << info;
    int port = std::stoi(info.substr(at + 5));
    ASSERT_GT(port, 0);

    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::vector<char> request(268, 0);
    uint32_t words[2] = {1200, 212};
    std::memcpy(&request[8], &words[0], 4);
    std::memcpy(&request[52], &words[1], 4);
    send(s, request.data(), static_cast<int>(request.size()), 0);
    std::string reply;
    char buffer[512];
    for (int got; (got = recv(s, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, got);
    closesocket(s);
    ASSERT_EQ(reply.size(), 268u);
    uint32_t code = 0;
    std::memcpy(&code, reply.data() + 56 + 96, 4);
    EXPECT_EQ(code, 1234u);
    // A missing rules file fails in the detached copy, and the parent says so.
    EXPECT_EQ(RunProcess(BesideMe(L"zavik-authd.exe"),
                         L"--daemon --root \"" + Wide(dir) + L"\" --rules \"" + Wide(dir) + L"/none.txt\""),
              1u);
}

}  // namespace
}  // namespace zavik::test
