// The zvekd daemon: detaches, serves, refuses a second instance, relays a
// pushed listener message, and stops cleanly on SIGTERM; the reference
// driver's limits on idle, greedy and non-reading clients.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "driver/port.h"
#include "driver_fixture.h"
#include "platform/platform.h"
#include "support/driver_peer.h"
#include "platform/posix/posix_platform.h"
#include "vesk.h"

namespace zavik::test {
namespace {

using ZvekdDaemonTest = DriverTest;

const std::string kZvekd = std::string(ZAVIK_BINARY_DIR) + "/tools/zvekd/zvekd";

// Runs zvekd with `args`; its exit code, stdout and stderr.
int RunZvekd(const std::vector<std::string>& args, std::string* output) {
    // Standard output and standard error share one pipe, so their texts arrive mixed in one
    // string. The text is appended, which is why callers clear the string between runs.
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv = {const_cast<char*>(kZvekd.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(kZvekd.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stream buffers that the
        // child copied from the test process.
        _exit(127);
    }
    // The read loop ends only when no process holds the write end any more, this one included.
    // With --daemon that means the detached process must let go of its inherited output too, or
    // this call would hang.
    close(fds[1]);
    char buffer[512];
    // Drained before waitpid, because a child that fills the pipe would block and never exit.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) output->append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal gives -1, the same as a pipe that could not be made.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Gone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    // No readable stat entry means that the process has gone completely.
    if (!std::getline(in, stat)) return true;
    // The name in parentheses may itself contain spaces or parentheses, so the last one is taken.
    // In "412 (zvekd) Z 1" it is at index 10 and the state letter at 12. A zombie counts as gone:
    // it has ended and only waits to be reaped.
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST_F(ZvekdDaemonTest, ServesRefusesASecondInstanceRelaysPushesAndStopsOnSigterm) {
    Sandbox& sandbox = Sandbox::Get();
    const std::string root = sandbox.root();
    const std::string pidPath = sandbox.Path("run/zavik/zvekd.pid");
    const std::string socket = platform::PortSocketPath(kPortName);
    std::string output;
    // The pid file and the socket are checked right after this without a wait, so the starting
    // process may exit only once both exist.
    ASSERT_EQ(RunZvekd({"--root", root, "--daemon", "--pidfile", pidPath}, &output), 0) << output;
    std::ifstream pidFile(pidPath);
    long pid = 0;
    ASSERT_TRUE(pidFile >> pid);
    ASSERT_TRUE(FileExists(socket));

    uint32_t value = 0;
    EXPECT_EQ(VeskSetValue(0xC0FFEE), VESK_OK);
    EXPECT_EQ(VeskGetValue(&value), VESK_OK);
    EXPECT_EQ(value, 0xC0FFEEu);

    output.clear();
    // Run without --daemon: if this instance did start serving, the call would not return. Exit
    // code 1 reports the refusal.
    EXPECT_EQ(RunZvekd({"--root", root}, &output), 1);
    EXPECT_NE(output.find("another instance"), std::string::npos) << output;

    // A listener with the deployment's context gets what --push sends.
    const uint8_t context[4] = {0x31, 0x4B, 0x56, 0x5A};  // ListenerContext=0x5A564B31
    platform::PortHandle listener = platform::kNoPort;
    ASSERT_EQ(platform::PortConnect(kPortName, context, 4, &listener), 0);
    output.clear();
    ASSERT_EQ(RunZvekd({"--root", root, "--push", "01ab7f"}, &output), 0) << output;
    // The push command prints the number of listeners it reached.
    EXPECT_EQ(output, "1\n");
    std::vector<uint8_t> message(6216);
    ASSERT_EQ(platform::PortGetMessage(listener, message.data(), 6216), 0);
    // The payload begins behind the 16-byte header, and "01ab7f" is read as hex digits, two to a
    // byte.
    EXPECT_EQ(message[16], 0x01);
    EXPECT_EQ(message[17], 0xAB);
    EXPECT_EQ(message[18], 0x7F);
    platform::PortClose(listener);

    // A wrong context is refused.
    const uint8_t wrong[4] = {1, 2, 3, 4};
    EXPECT_EQ(platform::PortConnect(kPortName, wrong, 4, &listener), static_cast<int32_t>(0x80070005));

    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGTERM), 0);
    // Polls for up to 5 seconds, 250 times 20 ms. The file checks below need the process to have
    // ended, since it removes them while stopping.
    for (int i = 0; i < 250 && !Gone(static_cast<pid_t>(pid)); ++i) usleep(20000);
    EXPECT_TRUE(Gone(static_cast<pid_t>(pid)));
    EXPECT_FALSE(FileExists(socket));
    EXPECT_FALSE(FileExists(sandbox.Path("run/zavik/zvekd.ctl")));
    EXPECT_FALSE(FileExists(pidPath));
    // The library was connected earlier in this test; with the daemon gone it must report a failed
    // connect and not an old value.
    EXPECT_EQ(VeskGetValue(&value), VESK_E_PORT_CONNECT);
}

TEST_F(ZvekdDaemonTest, RejectsBadArguments) {
    std::string output;
    // Exit code 2 stands for arguments that cannot be parsed, such as the non-hex "0g". Code 1 is
    // for a well-formed request that could not be carried out.
    EXPECT_EQ(RunZvekd({"--bogus"}, &output), 2);
    output.clear();
    EXPECT_EQ(RunZvekd({"--root", Sandbox::Get().root(), "--push", "0g"}, &output), 2);
    output.clear();
    EXPECT_EQ(RunZvekd({"--root", Sandbox::Get().root(), "--push", "00"}, &output), 1) << "no daemon to reach";
}

int RawPortClient() {
    // A sequenced-packet socket keeps message boundaries, so each send is one frame to the server.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = platform::PortSocketPath(kPortName);
    // The structure is zeroed and one byte is left out of the copy, so the path always ends in a
    // zero.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool ClosedByServerWithin(int fd, int ms) {
    // Whatever the server still sends is read and dropped until it closes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
        char buffer[65536];
        // If poll reported data that is no longer there, a blocking receive could outlast the
        // deadline. EAGAIN just leads to another round.
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
}

long ResidentKiB(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // For "VmRSS:   5120 kB" the text after the colon is parsed; stol skips the blanks and
        // stops at the unit, giving 5120.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// A connection that never says anything is closed after its idle limit, and
// a client that asks for large replies without reading them gets one at a
// time: the daemon's memory does not grow with what it asks.
TEST_F(ZvekdDaemonTest, IdleAndGreedyClientsAreBounded) {
    Sandbox& sandbox = Sandbox::Get();
    const std::string pidPath = sandbox.Path("run/zavik/zvekd-limits.pid");
    std::string output;
    ASSERT_EQ(RunZvekd({"--root", sandbox.root(), "--daemon", "--pidfile", pidPath}, &output), 0) << output;
    std::ifstream pidFile(pidPath);
    long pid = 0;
    ASSERT_TRUE(pidFile >> pid);

    int idle = RawPortClient();
    ASSERT_GE(idle, 0);

    int greedy = RawPortClient();
    ASSERT_GE(greedy, 0);
    const std::vector<uint8_t> hello = Le32({0x4B56585A, 0});
    ASSERT_EQ(send(greedy, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    uint32_t value = 0;
    // One served command before the measurement, so the library's own connection is already part
    // of the baseline.
    ASSERT_EQ(VeskGetValue(&value), VESK_OK);
    const long before = ResidentKiB(pid);
    const std::vector<uint8_t> bigStatus = Le32({1, 1u << 20, 0});  // command 0, 1 MiB reply
    int sent = 0;
    for (; sent < 200; ++sent) {
        // Without blocking, the loop ends when the socket takes no more, so `sent` counts the
        // requests really handed over.
        if (send(greedy, bigStatus.data(), bigStatus.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
    }
    // This gives the memory check its meaning: 51 replies of 1 MiB held at once would already
    // exceed the 48 MiB allowed below.
    EXPECT_GT(sent, 50);
    usleep(300 * 1000);
    EXPECT_EQ(VeskGetValue(&value), VESK_OK) << "others are still served";
    const long after = ResidentKiB(pid);
    EXPECT_LT(after - before, 48 * 1024) << sent << " replies of 1 MiB asked, RSS " << before << " -> " << after;

    EXPECT_TRUE(ClosedByServerWithin(idle, 3 * zvekd::kIdleLimitMs));
    EXPECT_TRUE(ClosedByServerWithin(greedy, 3 * zvekd::kIdleLimitMs));
    close(idle);
    close(greedy);
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGTERM), 0);
    for (int i = 0; i < 250 && !Gone(static_cast<pid_t>(pid)); ++i) usleep(20000);
}

// A listener that stops reading gets a bounded queue (pushes beyond it do
// not reach it), and only the latest requests are remembered.
TEST_F(ZvekdDaemonTest, ListenerQueueAndRequestLogAreBounded) {
    // This test uses the in-process peer instead of a separate daemon, so its request log can be
    // inspected directly.
    DriverPeer driver;
    const uint8_t context[4] = {0x31, 0x4B, 0x56, 0x5A};
    platform::PortHandle listener = platform::kNoPort;
    ASSERT_EQ(platform::PortConnect(kPortName, context, 4, &listener), 0);
    ASSERT_TRUE(driver.WaitForListener());
    const std::vector<uint8_t> payload(6200, 0x42);
    size_t reached = 0;
    // The listener reads nothing meanwhile; each push adds 1 if it was queued for it and 0 if not.
    for (int i = 0; i < 3000; ++i) reached += driver.PushListenerMessage(payload);
    EXPECT_LT(reached, 3000u);
    // The whole queue, plus what the daemon had already written to the socket
    // (nothing, when the pushes outrun it on a busy machine).
    EXPECT_GE(reached, zvekd::kMaxQueuedMessages);
    std::vector<uint8_t> message(6216);
    EXPECT_EQ(platform::PortGetMessage(listener, message.data(), 6216), 0) << "the listener still gets its queue";
    platform::PortClose(listener);

    driver.ClearMessages();
    uint32_t value = 0;
    // With N kept requests, the N + 3 sets and the one get make N + 4. The four oldest, the sets
    // of 0 to 3, drop out, so the log starts with command 3 and value 4 and ends with the bare
    // command 4.
    for (size_t i = 0; i < zvekd::kKeptRequests + 3; ++i) ASSERT_EQ(VeskSetValue(static_cast<uint32_t>(i)), VESK_OK);
    ASSERT_EQ(VeskGetValue(&value), VESK_OK);
    const auto requests = driver.Requests();
    ASSERT_EQ(requests.size(), zvekd::kKeptRequests);
    EXPECT_EQ(requests.front().message, Le32({3, 4}));
    EXPECT_EQ(requests.back().message, Le32({4}));
}

}  // namespace
}  // namespace zavik::test
