// TCP client calls on Winsock against a listener on 127.0.0.1 in this
// process: round trip, refused and silent servers, time limits.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/faults.h"
#include "platform/platform.h"

namespace zavik::test {
namespace {

using namespace zavik::platform;

// The socket is already listening when the constructor returns, so a client may connect before the
// thread reaches accept(); the connection waits in the backlog. Call AcceptOne at most once per
// listener, since assigning over a running std::thread ends the program.
class Listener {
public:
    Listener() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port, which getsockname reads back below, so tests
        // need no fixed port number.
        addr.sin_port = 0;
        ::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(socket_, 4);
        int len = sizeof addr;
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() {
        // Join first, because the thread still uses socket_. This waits until `serve` returns, so
        // a test that called AcceptOne must connect and let its server function finish.
        if (thread_.joinable()) thread_.join();
        closesocket(socket_);
    }
    uint16_t port() const { return port_; }
    // Accepts one connection and runs `serve` on it.
    template <typename Serve>
    void AcceptOne(Serve serve) {
        thread_ = std::thread([this, serve] {
            SOCKET client = ::accept(socket_, nullptr, nullptr);
            if (client == INVALID_SOCKET) return;
            serve(client);
            // Closing the connection is what the client sees as the end of the stream.
            closesocket(client);
        });
    }

private:
    SOCKET socket_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    std::thread thread_;
};

TEST(Win32Tcp, RoundTripAndPeerClose) {
    Listener listener;
    listener.AcceptOne([](SOCKET s) {
        char buffer[64];
        int n = ::recv(s, buffer, sizeof buffer, 0);
        std::string reply = "echo:" + std::string(buffer, n > 0 ? n : 0);
        ::send(s, reply.data(), static_cast<int>(reply.size()), 0);
    });
    Socket socket = kNoSocket;
    ASSERT_TRUE(TcpConnect("127.0.0.1", listener.port(), 2000, &socket)) << LastError();
    ASSERT_TRUE(TcpSend(socket, "ping", 4, 2000));
    char buffer[64];
    uint32_t got = 0;
    // TCP may deliver the reply in several pieces, so they are appended until a receive succeeds
    // with 0 bytes.
    std::string reply;
    while (TcpRecv(socket, buffer, sizeof buffer, &got, 2000) && got != 0) reply.append(buffer, got);
    EXPECT_EQ(reply, "echo:ping");
    EXPECT_EQ(got, 0u);  // the server closed: end of stream
    TcpClose(socket);
}

TEST(Win32Tcp, SilentServerAndRefusedConnect) {
    Listener listener;
    std::atomic<bool> release{false};
    listener.AcceptOne([&](SOCKET) {
        while (!release) Sleep(5);
    });
    Socket socket = kNoSocket;
    ASSERT_TRUE(TcpConnect("127.0.0.1", listener.port(), 2000, &socket));
    char buffer[8];
    uint32_t got = 0;
    uint64_t start = GetTickCount64();
    EXPECT_FALSE(TcpRecv(socket, buffer, sizeof buffer, &got, 300));
    EXPECT_EQ(LastError(), WSAETIMEDOUT);
    // Slightly less than the 300 ms limit, because the tick count advances in steps of several
    // milliseconds.
    EXPECT_GE(GetTickCount64() - start, 250u);
    // Must be set before `listener` goes out of scope: its destructor joins the thread, which
    // loops until this is true.
    release = true;
    TcpClose(socket);

    // Nobody listens on a port just closed: refused, not a hang.
    uint16_t closedPort;
    {
        Listener gone;
        closedPort = gone.port();
    }
    EXPECT_FALSE(TcpConnect("127.0.0.1", closedPort, 2000, &socket));
    EXPECT_EQ(LastError(), WSAECONNREFUSED);
    EXPECT_FALSE(TcpConnect("not an address", 1, 100, &socket));
}

}  // namespace
}  // namespace zavik::test
