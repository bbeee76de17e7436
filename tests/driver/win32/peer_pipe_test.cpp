// The in-process peers on Windows: the reference driver on the real
// \\.\pipe\ZvekPort (listener pushes, a second instance, refused contexts,
// broken and idle clients) and the authorization server on Winsock.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "authsrv_model.h"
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
// On a little-endian machine these four bytes travel as 31 4B 56 5A. A listener must present
// exactly this value: the refusal test below sends it plus one and gets 0x80070005.
constexpr uint32_t kContext = 0x5A564B31;  // the sandbox's ListenerContext

TEST_F(PeerPipeTest, ListenerGetsPushedMessagesInOrder) {
    DriverPeer peer;
    platform::PortHandle listener = platform::kNoPort;
    uint32_t context = kContext;
    ASSERT_EQ(platform::PortConnect(kPortName, &context, sizeof context, &listener), 0) << platform::LastError();
    // A push reports how many listeners it reached, so the test first waits until the peer knows
    // this one. A push made earlier could count 0.
    ASSERT_TRUE(peer.WaitForListener());
    EXPECT_EQ(peer.PushListenerMessage({1, 2, 3}), 1u);
    EXPECT_EQ(peer.PushListenerMessage(std::vector<uint8_t>(6200, 0xAB)), 1u);
    EXPECT_EQ(peer.PushListenerMessage(std::vector<uint8_t>(6201, 0)), 0u);  // over the limit
    // A received message is a 16-byte header followed by the payload, so 6216 bytes hold the
    // largest one the peer accepts.
    std::vector<uint8_t> buffer(16 + 6200);
    ASSERT_EQ(platform::PortGetMessage(listener, buffer.data(), static_cast<uint32_t>(buffer.size())), 0);
    uint64_t first = 0;
    // The header carries a 64-bit number at offset 8. It is copied out with memcpy to avoid an
    // unaligned read, and it must grow from one message to the next.
    std::memcpy(&first, buffer.data() + 8, 8);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 16, buffer.begin() + 19), (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_EQ(platform::PortGetMessage(listener, buffer.data(), static_cast<uint32_t>(buffer.size())), 0);
    uint64_t second = 0;
    std::memcpy(&second, buffer.data() + 8, 8);
    EXPECT_GT(second, first);
    // Index 6215 is the last payload byte, so this shows that a message at the limit arrives
    // whole.
    EXPECT_EQ(buffer[16 + 6199], 0xAB);
    platform::PortClose(listener);
}

TEST_F(PeerPipeTest, UnknownContextIsRefusedAndCommandsStillServed) {
    DriverPeer peer;
    platform::PortHandle listener = platform::kNoPort;
    uint32_t wrong = kContext + 1;
    // 0x80070005 is the HRESULT for access denied. As an unsigned literal it does not fit a signed
    // 32-bit result, hence the cast. The handle must stay kNoPort, so there is nothing to close
    // afterwards.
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
    // The same name that the peer above already serves. Start must report the clash through its
    // return value and the error text.
    options.socketPath = "\\\\.\\pipe\\ZvekPort";
    zvekd::DriverModel second(options);
    std::string error;
    EXPECT_FALSE(second.Start(&error));
    EXPECT_NE(error.find("another instance serves"), std::string::npos) << error;
    // The first one goes on serving.
    EXPECT_EQ(VeskSuspend(), 0u);
    // Success alone would not tell which instance took the command; the first peer's own state
    // does.
    EXPECT_TRUE(peer.State().suspended);
}

// A raw client on the pipe: the frames by hand.
// Between two clients the server needs a moment for the next instance: a
// client that finds the pipe busy waits for it, as the library does.
HANDLE OpenPort() {
    const wchar_t* name = L"\\\\.\\pipe\\ZvekPort";
    HANDLE pipe = INVALID_HANDLE_VALUE;
    // Only a busy pipe is worth another try. Any other failure, such as no pipe of that name,
    // leaves the loop at once and returns INVALID_HANDLE_VALUE.
    for (int attempt = 0; attempt < 50 && pipe == INVALID_HANDLE_VALUE; ++attempt) {
        // No overlapped flag is given, so reads and writes on this handle block the calling
        // thread. The reader thread and its cancellation below depend on that.
        pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE && GetLastError() != ERROR_PIPE_BUSY) break;
        // The wait only says that an instance was free at that moment. Another client may take it
        // first, so the loop goes back to CreateFileW instead of assuming success.
        if (pipe == INVALID_HANDLE_VALUE) WaitNamedPipeW(name, 2000);
    }
    if (pipe == INVALID_HANDLE_VALUE) return pipe;
    // A client handle starts in byte mode. In message mode one read returns at most one message,
    // and a buffer that is too small gives ERROR_MORE_DATA.
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    return pipe;
}

TEST_F(PeerPipeTest, BrokenFramesCloseOnlyTheirConnection) {
    DriverPeer peer;
    // A frame opens with two little-endian words, the magic and the size of what follows. The
    // three cases are 3 bytes where 8 are needed, a foreign first word, and a size of 9 with only
    // 4 bytes behind it.
    for (const std::vector<uint8_t>& frame : {std::vector<uint8_t>{1, 2, 3},                              // short
                                              Le32({0x12345678, 0}),                                      // wrong magic
                                              Concat(Le32({0x4B56585A, 9}), std::vector<uint8_t>(4))}) {  // size lies
        HANDLE pipe = OpenPort();
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
        DWORD n = 0;
        ASSERT_TRUE(::WriteFile(pipe, frame.data(), static_cast<DWORD>(frame.size()), &n, nullptr));
        uint8_t reply[16];
        // The server answers a broken frame by closing, not with an error status, so the read has
        // to fail.
        EXPECT_FALSE(::ReadFile(pipe, reply, sizeof reply, &n, nullptr));
        EXPECT_TRUE(GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_PIPE_NOT_CONNECTED)
            << GetLastError();
        CloseHandle(pipe);
    }
    // A fresh command after three cut connections shows that the server itself kept running.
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
        // The right magic with size 0 announces a connection without a context, which makes it a
        // command client and not a listener.
        std::vector<uint8_t> connect = Le32({0x4B56585A, 0});
        DWORD n = 0;
        ASSERT_TRUE(::WriteFile(pipe, connect.data(), 8, &n, nullptr));
        uint8_t status[8] = {};
        ASSERT_TRUE(::ReadFile(pipe, status, sizeof status, &n, nullptr)) << GetLastError();
        // The buffer has room for 8 bytes, so a count of 4 also shows that the status is all that
        // was sent.
        EXPECT_EQ(n, 4u);
        EXPECT_EQ(GetFromLe(status), 0u);
        CloseHandle(pipe);
    }
}

TEST_F(PeerPipeTest, StopEndsIdleAndListeningConnectionsAtOnce) {
    // Held by pointer so that the peer can be destroyed in the middle of the test and the time of
    // that destruction measured.
    auto peer = std::make_unique<DriverPeer>();
    platform::PortHandle listener = platform::kNoPort;
    uint32_t context = kContext;
    ASSERT_EQ(platform::PortConnect(kPortName, &context, sizeof context, &listener), 0);
    HANDLE idle = OpenPort();
    ASSERT_NE(idle, INVALID_HANDLE_VALUE);
    ULONGLONG start = GetTickCount64();
    // Both clients are still open here: one waits for pushes, the other never sent its first
    // frame. The destructor has to end both itself, since neither will hang up.
    peer.reset();
    EXPECT_LT(GetTickCount64() - start, 2000u);
    uint8_t buffer[64];
    // With the server gone the listener's read must return an error instead of blocking.
    EXPECT_NE(platform::PortGetMessage(listener, buffer, sizeof buffer), 0);
    platform::PortClose(listener);
    CloseHandle(idle);
}

// Shared between ClosedByServerWithin and its reader thread. It lives on the caller's stack, and
// `error` may be read only after the thread has ended.
struct PipeReader {
    HANDLE pipe;
    DWORD error = 0;
};

// Reads until the pipe fails; the error it failed with is kept.
DWORD WINAPI ReadUntilClosed(void* arg) {
    auto* reader = static_cast<PipeReader*>(arg);
    // 2 MiB, twice the 1 MiB replies requested below, so a single read can take a whole one.
    std::vector<uint8_t> buffer(1 << 21);
    DWORD n = 0;
    // ERROR_MORE_DATA means that part of a message was read and the pipe is still good, so it does
    // not end the loop.
    while (::ReadFile(reader->pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) ||
           GetLastError() == ERROR_MORE_DATA) {
    }
    reader->error = GetLastError();
    return 0;
}

// True when the server closes `pipe` (a read fails with the pipe broken)
// within `ms`.
bool ClosedByServerWithin(HANDLE pipe, DWORD ms) {
    PipeReader reader{pipe};
    HANDLE thread = CreateThread(nullptr, 0, ReadUntilClosed, &reader, 0, nullptr);
    if (thread == nullptr) return false;
    bool closed = WaitForSingleObject(thread, ms) == WAIT_OBJECT_0;
    if (!closed) {
        // Without the cancel the thread could stay in its blocking read and the next wait would
        // not return. That wait cannot be skipped, because the thread still writes to `reader` in
        // this stack frame.
        CancelSynchronousIo(thread);
        WaitForSingleObject(thread, INFINITE);
    }
    CloseHandle(thread);
    // Ending in time is not enough: a read that failed for some other reason does not count as
    // closed by the server.
    return closed && (reader.error == ERROR_BROKEN_PIPE || reader.error == ERROR_PIPE_NOT_CONNECTED);
}

TEST_F(PeerPipeTest, IdleAndGreedyClientsAreBounded) {
    DriverPeer peer;
    HANDLE idle = OpenPort();
    ASSERT_NE(idle, INVALID_HANDLE_VALUE);
    HANDLE greedy = OpenPort();
    ASSERT_NE(greedy, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> hello = Le32({0x4B56585A, 0});
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(greedy, hello.data(), 8, &n, nullptr));
    // Many 1 MiB status requests, none of the replies taken: the writer
    // blocks once the server stops reading this client.
    std::thread writer([greedy] {
        // Three little-endian words, 12 bytes in all. The middle one asks for a reply of 1,048,576
        // bytes and the last is command 0, the one counted below.
        const std::vector<uint8_t> bigStatus = Le32({1, 1u << 20, 0});
        DWORD put = 0;
        for (int i = 0; i < 200; ++i) {
            // The write blocks when the pipe is full and fails once the connection is closed. That
            // failure is what lets the join at the end return.
            if (!::WriteFile(greedy, bigStatus.data(), static_cast<DWORD>(bigStatus.size()), &put, nullptr)) break;
        }
    });
    // Time for the server to read as many requests as it is going to. From here to the join only
    // EXPECT checks are used: an ASSERT would return with the thread still joinable, and
    // destroying it then terminates the process.
    Sleep(300);
    uint32_t value = 0;
    EXPECT_EQ(VeskGetValue(&value), 0u) << "others are still served";
    size_t statusRequests = 0;
    for (uint32_t command : peer.Commands()) statusRequests += command == 0 ? 1 : 0;
    EXPECT_LE(statusRequests, 3u) << "a client that takes no replies is not read";

    // Three idle limits are the upper bound for the wait, not the expected time. The helper also
    // reads away whatever replies are pending on the greedy pipe.
    EXPECT_TRUE(ClosedByServerWithin(idle, 3 * zvekd::kIdleLimitMs));
    EXPECT_TRUE(ClosedByServerWithin(greedy, 3 * zvekd::kIdleLimitMs));
    CloseHandle(idle);
    CloseHandle(greedy);
    writer.join();
}

TEST_F(PeerPipeTest, AtTheClientCapTheLongestIdleMakesRoom) {
    DriverPeer peer;
    std::vector<HANDLE> idle;
    // Opened one after another, so the front of the vector is the client that has been idle
    // longest.
    for (size_t i = 0; i < zvekd::kMaxClients; ++i) {
        HANDLE pipe = OpenPort();
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << i << ": " << GetLastError();
        idle.push_back(pipe);
    }
    // One more client: served at once, and the first idle one is cut for it
    // long before its idle limit.
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(VeskSetValue(9), 0u);
    EXPECT_TRUE(ClosedByServerWithin(idle.front(), 2000));
    // Reaching the idle limit would close that client as well. An elapsed time below the limit
    // points to the cap as the cause.
    EXPECT_LT(GetTickCount64() - start, static_cast<ULONGLONG>(zvekd::kIdleLimitMs));
    for (HANDLE pipe : idle) CloseHandle(pipe);
}

TEST_F(PeerPipeTest, ListenerQueueIsBounded) {
    DriverPeer peer;
    platform::PortHandle listener = platform::kNoPort;
    uint32_t context = kContext;
    ASSERT_EQ(platform::PortConnect(kPortName, &context, sizeof context, &listener), 0);
    ASSERT_TRUE(peer.WaitForListener());
    const std::vector<uint8_t> payload(6200, 0x42);
    size_t reached = 0;
    // Nothing reads the listener during this loop. With a single listener each push adds 1 when it
    // is accepted and 0 when the queue is full.
    for (int i = 0; i < 3000; ++i) reached += peer.PushListenerMessage(payload);
    EXPECT_LT(reached, 3000u);
    // What the queue held, plus what the pipe had taken already.
    EXPECT_GE(reached, zvekd::kMaxQueuedMessages);
    std::vector<uint8_t> buffer(16 + 6200);
    // Refused pushes must not damage the connection: what was queued before them can still be
    // read.
    EXPECT_EQ(platform::PortGetMessage(listener, buffer.data(), static_cast<uint32_t>(buffer.size())), 0);
    platform::PortClose(listener);
}

// Request: 56-byte header (command at 8, kind at 12, payload length at 52),
// 212-byte payload (minor id at 0, user at 48).
std::vector<uint8_t> AuthRequest(const std::string& user, const std::string& minor) {
    // Zero-filled, so the copied strings end in a zero byte and every field not set below is 0.
    std::vector<uint8_t> request(56 + 212, 0);
    uint32_t words[3] = {1200, 2, 212};
    std::memcpy(&request[8], &words[0], 4);
    std::memcpy(&request[12], &words[1], 4);
    std::memcpy(&request[52], &words[2], 4);
    // Lengths are not checked here. The minor id must stay below 48 bytes to keep clear of the
    // user field, and the user has 164 bytes up to the end of the vector. The user text starts at
    // byte 104.
    std::memcpy(&request[56], minor.data(), minor.size());
    std::memcpy(&request[56 + 48], user.data(), user.size());
    return request;
}

std::string AskAuth(uint16_t port, const std::vector<uint8_t>& request) {
    // WSAStartup is not called here, so Winsock must already be running in the process. A failed
    // connect or a short send gives an empty reply, which the callers' size checks catch.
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
        // A reply may arrive in pieces, so they are joined until recv returns 0. This relies on
        // the server closing the connection after it has answered.
        for (int n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
    }
    closesocket(s);
    return reply;
}

TEST(AuthPeerWinsock, AnswersFromItsRulesAndKeepsTheRequests) {
    // One rule per line: user, minor id, decision. bob with m1 fits both lines and gets the allow
    // of the first; eve fits only the wildcard and is denied with code 1234.
    AuthServerPeer server("bob m1 allow\n* * deny 1234\n");
    ASSERT_NE(server.port(), 0);
    std::string granted = AskAuth(server.port(), AuthRequest("bob", "m1"));
    ASSERT_EQ(granted.size(), 268u);
    EXPECT_EQ(granted.substr(56, 5), "grant");
    std::string denied = AskAuth(server.port(), AuthRequest("eve", "m1"));
    ASSERT_EQ(denied.size(), 268u);
    EXPECT_EQ(denied.substr(56, 4), "deny");
    uint32_t code = 0;
    // The denial code sits at payload offset 96, byte 152 of the 268-byte reply.
    std::memcpy(&code, denied.data() + 56 + 96, 4);
    EXPECT_EQ(code, 1234u);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].user, "bob");
    EXPECT_EQ(requests[1].decision, "deny 1234");
    EXPECT_EQ(server.Connections(), 2u);
}

TEST(AuthPeerWinsock, SilentClientIsCutAtStop) {
    AuthServerPeer server("* * allow\n");
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // connect can succeed before the server has accepted the socket, so the test polls for up to 2
    // seconds until the connection is counted.
    for (int i = 0; i < 200 && server.Connections() == 0; ++i) Sleep(10);
    Sleep(50);  // the handler now waits in its receive
    ULONGLONG start = GetTickCount64();
    // The client socket stays open until after the timing, so only Stop itself can end the
    // handler's receive.
    server.Stop();
    EXPECT_LT(GetTickCount64() - start, 2000u);
    closesocket(s);
}

SOCKET ConnectLoopback(uint16_t port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Milliseconds until the server ends a silent connection (recv sees the
// end or an error); -1 when it does not within `limitMs`.
int64_t MsUntilCut(SOCKET s, DWORD limitMs) {
    // Winsock takes this timeout as a DWORD in milliseconds, not as a timeval.
    DWORD timeout = limitMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    ULONGLONG start = GetTickCount64();
    char byte;
    int n = recv(s, &byte, 1, 0);
    // Only the local timeout means that the server did nothing. An orderly end and a reset both
    // count as a cut, timed from this call and not from the connect.
    if (n < 0 && WSAGetLastError() == WSAETIMEDOUT) return -1;
    return static_cast<int64_t>(GetTickCount64() - start);
}

TEST(AuthPeerWinsock, TimeLimitAndCapCutSilentClients) {
    authsrv::AuthServer server;
    std::string error;
    // Port 0 lets the system pick a free port. The limits are two clients at once and 400 ms for a
    // silent one.
    ASSERT_TRUE(server.Start(0, &error, peer::ServerLimits{2, 400})) << error;
    SOCKET first = ConnectLoopback(server.port());
    ASSERT_NE(first, INVALID_SOCKET);
    int64_t cut = MsUntilCut(first, 5000);
    EXPECT_GE(cut, 0) << "the time limit ends a silent client";
    EXPECT_LT(cut, 2000);
    closesocket(first);

    // Two silent clients fill the cap; a third one cuts the oldest.
    SOCKET a = ConnectLoopback(server.port());
    // The counter includes connections that have ended, so with `first` already counted, 2 means
    // that `a` was accepted and 3 that `b` was. Waiting in between makes `a` the oldest for
    // certain.
    for (int i = 0; i < 100 && server.Connections() < 2; ++i) Sleep(5);
    SOCKET b = ConnectLoopback(server.port());
    for (int i = 0; i < 100 && server.Connections() < 3; ++i) Sleep(5);
    SOCKET c = ConnectLoopback(server.port());
    int64_t oldest = MsUntilCut(a, 5000);
    EXPECT_GE(oldest, 0);
    EXPECT_LT(oldest, 300) << "cut for room, before its time limit";
    for (SOCKET s : {a, b, c}) closesocket(s);
    server.Stop();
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
    // The request is logged although no answer follows. Waiting for the log entry means that Stop
    // meets a handler that already holds a request.
    for (int i = 0; i < 200 && server.Requests().empty(); ++i) Sleep(10);
    ULONGLONG start = GetTickCount64();
    server.Stop();
    EXPECT_LT(GetTickCount64() - start, 2000u);
    char byte;
    // The client sees the end of the stream or an error, but no byte of an answer.
    EXPECT_LE(recv(s, &byte, 1, 0), 0);
    closesocket(s);
}

}  // namespace
}  // namespace zavik::test
