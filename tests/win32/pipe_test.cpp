// Named pipes on the real calls: the tray pipe client (missing, busy, broken
// and long replies, the peer check) and the driver port's pipe transport.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/faults.h"
#include "platform/platform.h"
#include "support/faults_util.h"
#include "vesk.h"
#include "win32/win32_support.h"

namespace zavik::test {
namespace {

using namespace zavik::platform;

// One pipe instance served by a thread: waits for a client, runs `serve`
// on the connection, then disconnects.
class PipeServer {
public:
    PipeServer(const std::u16string& name, DWORD mode, std::function<void(HANDLE)> serve, int clients = 1)
        : name_(name) {
        pipe_ = CreateNamedPipeW(W(name), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 mode | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0, nullptr);
        if (pipe_ == INVALID_HANDLE_VALUE) return;
        thread_ = std::thread([this, serve, clients] {
            for (int i = 0; i < clients && !stop_; ++i) {
                BOOL connected = ConnectNamedPipe(pipe_, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
                if (stop_) break;
                if (connected) serve(pipe_);
                FlushFileBuffers(pipe_);
                DisconnectNamedPipe(pipe_);
            }
        });
    }
    ~PipeServer() {
        stop_ = true;
        if (thread_.joinable()) {
            // Unblock a ConnectNamedPipe that waits for nobody.
            HANDLE poke = CreateFileW(W(name_), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (poke != INVALID_HANDLE_VALUE) CloseHandle(poke);
            thread_.join();
        }
        if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    }
    bool ok() const { return pipe_ != INVALID_HANDLE_VALUE; }

private:
    std::u16string name_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

void WriteAll(HANDLE pipe, const std::string& bytes) {
    DWORD n = 0;
    ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
}

std::string ReadOne(HANDLE pipe) {
    std::string message;
    char buffer[4096];
    for (;;) {
        DWORD n = 0;
        BOOL ok = ::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr);
        message.append(buffer, n);
        if (ok || GetLastError() != ERROR_MORE_DATA) return message;
    }
}

std::u16string TrayPipeName() {
    return u"\\\\.\\pipe\\CtxTrayIconPipe" + U16(Sandbox::CurrentAccount());
}

TEST(Win32TrayPipe, MissingPipeFailsAtOnce) {
    std::u16string name = UniqueName(u"\\\\.\\pipe\\ZavikMissing");
    uint64_t start = GetTickCount64();
    EXPECT_FALSE(PipeWait(name.c_str(), 2000));
    EXPECT_EQ(LastError(), 2);
    EXPECT_LT(GetTickCount64() - start, 1500u);
    PipeHandle pipe = kNoPipe;
    EXPECT_FALSE(PipeOpen(name.c_str(), &pipe));
    EXPECT_EQ(LastError(), 2);
}

TEST(Win32TrayPipe, ReadsTheReplyUpToTheBuffer) {
    for (DWORD mode : {PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE}) {
        SCOPED_TRACE(mode);
        std::string reply(2000, 'r');
        PipeServer server(TrayPipeName(), mode, [&](HANDLE p) { WriteAll(p, reply); });
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(PipeWait(TrayPipeName().c_str(), 2000));
        PipeHandle pipe = kNoPipe;
        ASSERT_TRUE(PipeOpen(TrayPipeName().c_str(), &pipe)) << LastError();
        char buffer[1024] = {};
        uint32_t got = 0;
        ASSERT_TRUE(PipeRead(pipe, buffer, 1023, &got, 5000)) << LastError();
        EXPECT_EQ(got, 1023u);
        EXPECT_EQ(std::string(buffer, got), reply.substr(0, 1023));
        EXPECT_EQ(buffer[1023], 0);
        PipeClose(pipe);
    }
}

TEST(Win32TrayPipe, BusyAndBrokenPipes) {
    std::atomic<bool> release{false};
    PipeServer server(TrayPipeName(), PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, [&](HANDLE) {
        while (!release) Sleep(5);
    });
    ASSERT_TRUE(server.ok());
    PipeHandle first = kNoPipe;
    ASSERT_TRUE(PipeOpen(TrayPipeName().c_str(), &first));
    // The one instance is taken.
    PipeHandle second = kNoPipe;
    EXPECT_FALSE(PipeOpen(TrayPipeName().c_str(), &second));
    EXPECT_EQ(LastError(), kErrorPipeBusy);
    EXPECT_FALSE(PipeWait(TrayPipeName().c_str(), 100));
    // A server that closes without writing: a broken pipe, not an empty reply.
    release = true;
    char buffer[16];
    uint32_t got = 0;
    EXPECT_FALSE(PipeRead(first, buffer, sizeof buffer, &got, 5000));
    EXPECT_EQ(LastError(), 109);
    PipeClose(first);
}

TEST(Win32TrayPipe, SilentServerTimesOut) {
    std::atomic<bool> release{false};
    PipeServer server(TrayPipeName(), PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, [&](HANDLE) {
        while (!release) Sleep(5);
    });
    ASSERT_TRUE(server.ok());
    PipeHandle pipe = kNoPipe;
    ASSERT_TRUE(PipeOpen(TrayPipeName().c_str(), &pipe));
    char buffer[16];
    uint32_t got = 0;
    EXPECT_FALSE(PipeRead(pipe, buffer, sizeof buffer, &got, 200));
    EXPECT_EQ(LastError(), ERROR_TIMEOUT);
    release = true;
    PipeClose(pipe);
}

TEST(Win32TrayPipe, ForeignServerIsRefused) {
    // Every Wine process runs as one user, so a tray of another user is a
    // fault-injected peer check.
    PipeServer server(TrayPipeName(), PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, [&](HANDLE p) { WriteAll(p, "x"); });
    ASSERT_TRUE(server.ok());
    ArmedFault foreign(faults::Point::PeerCheck, 1, 0);
    PipeHandle pipe = kNoPipe;
    EXPECT_FALSE(PipeOpen(TrayPipeName().c_str(), &pipe));
    EXPECT_EQ(LastError(), 5);
    EXPECT_TRUE(faults::Fired());
}

TEST(Win32ConsoleAccount, TheSessionUserWithoutATaskbar) {
    char16_t name[128] = {};
    // Headless there is no taskbar: the console session's user answers.
    ArmedFault noTaskbar(faults::Point::Taskbar, 1, 1168);
    ASSERT_TRUE(ConsoleAccountName(name, 128)) << LastError();
    EXPECT_EQ(Utf8(name), Sandbox::CurrentAccount());
    char16_t tiny[2] = {};
    faults::Disarm();
    ArmedFault noTaskbarAgain(faults::Point::Taskbar, 1, 1168);
    EXPECT_FALSE(ConsoleAccountName(tiny, 2));
}

TEST(Win32ConsoleAccount, NobodyAtTheConsole) {
    char16_t name[128] = {};
    ArmedFault noSessionUser(faults::Point::Taskbar, 2, 1168);
    EXPECT_FALSE(ConsoleAccountName(name, 128));
}

// A window of the taskbar's class in this process: its owner's token names
// the account (this needs a window driver; the test prefix uses the null one).
TEST(Win32ConsoleAccount, TheTaskbarOwnersAccount) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"Shell_TrayWnd";
    bool registered = RegisterClassW(&wc) != 0;
    HWND window = registered ? CreateWindowExW(0, L"Shell_TrayWnd", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                               wc.hInstance, nullptr)
                             : nullptr;
    if (window == nullptr) {
        if (registered) UnregisterClassW(L"Shell_TrayWnd", wc.hInstance);
        GTEST_SKIP() << "no window driver: " << GetLastError();
    }
    char16_t name[128] = {};
    bool found = ConsoleAccountName(name, 128);
    // Only the taskbar lookup may answer: the session fallback is faulted.
    faults::Arm(faults::Point::Taskbar, 2, 1168);
    char16_t again[128] = {};
    bool viaTaskbar = ConsoleAccountName(again, 128);
    faults::Disarm();
    DestroyWindow(window);
    UnregisterClassW(L"Shell_TrayWnd", wc.hInstance);
    ASSERT_TRUE(found);
    EXPECT_EQ(Utf8(name), Sandbox::CurrentAccount());
    ASSERT_TRUE(viaTaskbar);
    EXPECT_EQ(Utf8(again), Sandbox::CurrentAccount());
}

// ---- the driver port over \\.\pipe\ZvekPort ---------------------------------

uint32_t U32(const std::string& s, size_t at) {
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}
std::string Bytes(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

class Win32PortPipe : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = UniqueName(u"\\ZvekTest");
        pipeName_ = u"\\\\.\\pipe" + port_;
        Sandbox::Get().WriteDeploySettings(std::string(Sandbox::kDefaultDeployIni) + "PortTransport=pipe\n");
    }
    void TearDown() override { Sandbox::Get().DefaultDeploy(); }
    std::u16string port_, pipeName_;
};

TEST_F(Win32PortPipe, ConnectSendAndListen) {
    std::string seenContext;
    PipeServer server(pipeName_, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, [&](HANDLE p) {
        std::string connect = ReadOne(p);
        if (connect.size() < 8 || U32(connect, 0) != 0x4B56585A) return;
        seenContext = connect.substr(8);
        WriteAll(p, Bytes(0));
        std::string send = ReadOne(p);
        if (send.size() < 8 || U32(send, 0) != 1) return;
        // Echo the request reversed, within the reply capacity.
        std::string body = send.substr(8);
        std::string reply(body.rbegin(), body.rend());
        reply.resize(std::min<size_t>(reply.size(), U32(send, 4)));
        WriteAll(p, Bytes(0) + Bytes(static_cast<uint32_t>(reply.size())) + reply);
        // A listener message: header (reply length, zero, id) and payload.
        std::string header = Bytes(0) + Bytes(0) + Bytes(42) + Bytes(0);
        WriteAll(p, header + "payload");
        Sleep(100);
    });
    ASSERT_TRUE(server.ok());
    PortHandle port = kNoPort;
    uint32_t context = 0x5A564B31;
    ASSERT_EQ(PortConnect(port_.c_str(), &context, sizeof context, &port), 0) << LastError();
    char reply[16] = {};
    uint32_t returned = 0;
    ASSERT_EQ(PortSend(port, "abc", 3, reply, sizeof reply, &returned), 0);
    EXPECT_EQ(std::string(reply, returned), "cba");
    char message[64] = {};
    ASSERT_EQ(PortGetMessage(port, message, sizeof message), 0);
    uint64_t id;
    std::memcpy(&id, message + 8, 8);
    EXPECT_EQ(id, 42u);
    EXPECT_STREQ(message + 16, "payload");
    PortClose(port);
    EXPECT_EQ(seenContext, Bytes(0x5A564B31));
}

TEST_F(Win32PortPipe, FailuresAreHresults) {
    PortHandle port = kNoPort;
    // No pipe: file not found.
    EXPECT_EQ(static_cast<uint32_t>(PortConnect(port_.c_str(), nullptr, 0, &port)), 0x80070002u);
    {
        // A server that refuses the connection: its status is the result.
        PipeServer server(pipeName_, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, [&](HANDLE p) {
            ReadOne(p);
            WriteAll(p, Bytes(0x80070005));
        });
        ASSERT_TRUE(server.ok());
        EXPECT_EQ(static_cast<uint32_t>(PortConnect(port_.c_str(), nullptr, 0, &port)), 0x80070005u);
    }
    {
        // More reply than was offered is a broken peer, not data.
        PipeServer server(pipeName_, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, [&](HANDLE p) {
            ReadOne(p);
            WriteAll(p, Bytes(0));
            ReadOne(p);
            WriteAll(p, Bytes(0) + Bytes(8) + "12345678");
            Sleep(100);
        });
        ASSERT_TRUE(server.ok());
        ASSERT_EQ(PortConnect(port_.c_str(), nullptr, 0, &port), 0);
        char reply[4];
        uint32_t returned = 0;
        EXPECT_EQ(static_cast<uint32_t>(PortSend(port, "q", 1, reply, sizeof reply, &returned)), 0x8007000Du);
        PortClose(port);
    }
    {
        // A server running as somebody else is refused before the context
        // leaves the process.
        bool contextSent = false;
        PipeServer server(pipeName_, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, [&](HANDLE p) {
            contextSent = !ReadOne(p).empty();
        });
        ASSERT_TRUE(server.ok());
        ArmedFault foreign(faults::Point::PeerCheck, 1, 0);
        uint32_t context = 7;
        EXPECT_EQ(static_cast<uint32_t>(PortConnect(port_.c_str(), &context, 4, &port)), 0x80070005u);
        EXPECT_TRUE(faults::Fired());
        Sleep(50);
        EXPECT_FALSE(contextSent);
    }
}

// The control exports over the pipe transport, end to end: connect, one
// send per command, the status as the result.
TEST_F(Win32PortPipe, ControlExportsReachTheDriverPipe) {
    const std::u16string pipe = u"\\\\.\\pipe\\ZvekPort";
    std::vector<std::string> received;
    int32_t answer = 0;
    auto serve = [&](HANDLE p) {
        std::string connect = ReadOne(p);
        if (connect.size() != 8 || U32(connect, 0) != 0x4B56585A) return;
        WriteAll(p, Bytes(0));
        std::string send = ReadOne(p);
        if (send.size() < 8) return;
        received.push_back(send.substr(8));
        WriteAll(p, Bytes(static_cast<uint32_t>(answer)) + Bytes(0));
        Sleep(50);
    };
    {
        PipeServer server(pipe, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, serve, 2);
        ASSERT_TRUE(server.ok());
        EXPECT_EQ(VeskSuspend(), 0u);
        EXPECT_EQ(VeskSetValue(42), 0u);
    }
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], Bytes(1));               // suspend
    EXPECT_EQ(received[1], Bytes(3) + Bytes(42));   // set value 42
    {
        answer = static_cast<int32_t>(0x80070490);  // the driver refuses
        PipeServer server(pipe, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, serve);
        ASSERT_TRUE(server.ok());
        EXPECT_EQ(VeskResume(), static_cast<uint32_t>(VESK_E_PORT_SEND));
    }
    EXPECT_EQ(VeskResume(), static_cast<uint32_t>(VESK_E_PORT_CONNECT));  // no driver at all
}

TEST(Win32PortFilter, TheDefaultTransportIsTheFilterManager) {
    Sandbox& sandbox = Sandbox::Get();
    sandbox.WriteDeploySettings("[Deployment]\nPortTransport=fltmgr\n");
    PortHandle port = kNoPort;
    int32_t status = PortConnect(u"\\ZvekPort", nullptr, 0, &port);
    sandbox.DefaultDeploy();
    // Wine's Filter Manager is a stub (E_NOTIMPL); Windows without the
    // driver answers file not found. Either way: a failure, no crash.
    EXPECT_LT(status, 0);
    EXPECT_EQ(port, kNoPort);
}

}  // namespace
}  // namespace zavik::test
