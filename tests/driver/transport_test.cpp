// The port transport against hand-built peers: frame bytes, refusals, a
// server of another user, a driver that stops answering, listener frames.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "driver/port.h"
#include "driver_fixture.h"
#include "platform/platform.h"
#include "platform/posix/posix_platform.h"
#include "vesk.h"

namespace zavik::test {
namespace {

using TransportTest = DriverTest;

int ListenOn(const std::string& path) {
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return fd;
}

std::vector<uint8_t> RecvPacket(int fd, int timeoutMs = 5000) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) != 1) return {};
    std::vector<uint8_t> packet(70000);
    ssize_t n = recv(fd, packet.data(), packet.size(), 0);
    packet.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return packet;
}

void SendPacket(int fd, const std::vector<uint8_t>& bytes) { send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// Serves one connection of the sandbox port with `serve` on a thread.
class RawPortServer {
public:
    explicit RawPortServer(std::function<void(int)> serve) {
        path_ = platform::PortSocketPath(kPortName);
        listen_ = ListenOn(path_);
        listen(listen_, 4);
        thread_ = std::thread([this, serve] {
            int fd = accept(listen_, nullptr, nullptr);
            if (fd >= 0) {
                serve(fd);
                close(fd);
            }
        });
    }
    ~RawPortServer() {
        shutdown(listen_, SHUT_RDWR);
        thread_.join();
        close(listen_);
        unlink(path_.c_str());
    }

private:
    std::string path_;
    int listen_ = -1;
    std::thread thread_;
};

TEST_F(TransportTest, FramesOnTheWireAreExactlyAsAgreed) {
    std::vector<uint8_t> connectFrame, sendFrame;
    {
        RawPortServer server([&](int fd) {
            connectFrame = RecvPacket(fd);
            SendPacket(fd, Le32({0}));
            sendFrame = RecvPacket(fd);
            SendPacket(fd, Concat(Le32({0, 8}), Le32({0xAAAAAAAA, 0x01020304})));
        });
        const uint8_t context[4] = {0x31, 0x4B, 0x56, 0x5A};
        platform::PortHandle port = platform::kNoPort;
        ASSERT_EQ(platform::PortConnect(kPortName, context, 4, &port), 0);
        uint8_t message[8] = {4, 0, 0, 0, 0, 0, 0, 0};
        uint32_t returned = 0;
        ASSERT_EQ(platform::PortSend(port, message, 4, message, 8, &returned), 0);
        EXPECT_EQ(returned, 8u);
        EXPECT_EQ(GetFromLe(message + 4), 0x01020304u);
        platform::PortClose(port);
    }
    EXPECT_EQ(connectFrame, (std::vector<uint8_t>{'Z', 'X', 'V', 'K', 4, 0, 0, 0, 0x31, 0x4B, 0x56, 0x5A}));
    EXPECT_EQ(sendFrame, Le32({1, 8, 4}));
}

TEST_F(TransportTest, RefusedConnectReportsTheServersStatus) {
    const int32_t refused = static_cast<int32_t>(0x800704C9);
    RawPortServer server([&](int fd) {
        RecvPacket(fd);
        SendPacket(fd, Le32({static_cast<uint32_t>(refused)}));
    });
    uint32_t value = 3;
    EXPECT_EQ(VeskGetValue(&value), VESK_E_PORT_CONNECT);
    EXPECT_EQ(value, 3u);
    EXPECT_NE(Trace().find("Err:" + std::to_string(refused) + "\n"), std::string::npos) << Trace();
}

TEST_F(TransportTest, ServerOfAnotherUserIsRefusedBeforeAnythingIsSent) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
    std::string path = platform::PortSocketPath(kPortName);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Bound as root, listening as nobody: the peer credentials are those of listen().
        int fd = ListenOn(path);
        if (fd < 0 || setgid(65534) != 0 || setuid(65534) != 0 || listen(fd, 4) != 0) _exit(2);
        char one = 1;
        if (write(ready[1], &one, 1) != 1) _exit(2);
        int conn = accept(fd, nullptr, nullptr);
        std::vector<uint8_t> frame = RecvPacket(conn, 2000);
        char got = frame.empty() ? 0 : 1;
        if (!frame.empty()) SendPacket(conn, Le32({0}));
        if (write(report[1], &got, 1) != 1) _exit(2);
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    platform::PortHandle port = platform::kNoPort;
    const uint8_t context[4] = {1, 2, 3, 4};
    EXPECT_EQ(platform::PortConnect(kPortName, context, 4, &port), static_cast<int32_t>(0x80070005));
    EXPECT_EQ(port, platform::kNoPort);
    ASSERT_EQ(read(report[0], &byte, 1), 1);
    EXPECT_EQ(byte, 0) << "the context reached a server of another user";
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {report[0], report[1], ready[0], ready[1]}) close(fd);
    unlink(path.c_str());
}

TEST_F(TransportTest, DriverThatStopsAnsweringCannotHangACommand) {
    RawPortServer server([&](int fd) {
        RecvPacket(fd);
        SendPacket(fd, Le32({0}));
        RecvPacket(fd);
        RecvPacket(fd, 10000);  // holds the connection without answering
    });
    uint32_t value = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VeskGetValue(&value), VESK_E_PORT_SEND);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_NE(Trace().find("Err:" + std::to_string(static_cast<int32_t>(0x800705B4))), std::string::npos);
}

TEST_F(TransportTest, ListenerFramesMustFitAndCarryTheirHeader) {
    RawPortServer server([&](int fd) {
        RecvPacket(fd);
        SendPacket(fd, Le32({0}));
        SendPacket(fd, Concat(Le32({0, 0, 7, 0}), {0xAB, 0xCD}));  // header + 2 bytes
        SendPacket(fd, std::vector<uint8_t>(65, 1));                 // larger than the buffer below
        SendPacket(fd, {1, 2, 3});                                   // shorter than a header
        RecvPacket(fd, 500);
    });
    platform::PortHandle port = platform::kNoPort;
    const uint8_t context[4] = {1, 0, 0, 0};
    ASSERT_EQ(platform::PortConnect(kPortName, context, 4, &port), 0);
    std::vector<uint8_t> buffer(64);
    ASSERT_EQ(platform::PortGetMessage(port, buffer.data(), 64), 0);
    EXPECT_EQ(GetFromLe(buffer.data() + 8), 7u);
    EXPECT_EQ(buffer[16], 0xAB);
    EXPECT_LT(platform::PortGetMessage(port, buffer.data(), 64), 0);
    EXPECT_LT(platform::PortGetMessage(port, buffer.data(), 64), 0);
    EXPECT_LT(platform::PortGetMessage(port, buffer.data(), 64), 0);  // the server has gone
    platform::PortClose(port);
}

TEST(PortSocketPath, StaysInTheRunFolder) {
    Sandbox& sandbox = Sandbox::Get();
    EXPECT_EQ(platform::PortSocketPath(u"\\ZvekPort"), sandbox.root() + "/run/zavik/ZvekPort");
    EXPECT_EQ(platform::PortSocketPath(u"\\..\\.."), "");
    EXPECT_EQ(platform::PortSocketPath(u"\\a/b"), "");
    EXPECT_EQ(platform::PortSocketPath(u"\\"), "");
}

}  // namespace
}  // namespace zavik::test
