// The zvekd daemon: detaches, serves, refuses a second instance, relays a
// pushed listener message, and stops cleanly on SIGTERM.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "driver/port.h"
#include "driver_fixture.h"
#include "platform/platform.h"
#include "platform/posix/posix_platform.h"
#include "vesk.h"

namespace zavik::test {
namespace {

using ZvekdDaemonTest = DriverTest;

const std::string kZvekd = std::string(ZAVIK_BINARY_DIR) + "/tools/zvekd/zvekd";

// Runs zvekd with `args`; its exit code, stdout and stderr.
int RunZvekd(const std::vector<std::string>& args, std::string* output) {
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
        _exit(127);
    }
    close(fds[1]);
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) output->append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Gone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST_F(ZvekdDaemonTest, ServesRefusesASecondInstanceRelaysPushesAndStopsOnSigterm) {
    Sandbox& sandbox = Sandbox::Get();
    const std::string root = sandbox.root();
    const std::string pidPath = sandbox.Path("run/zavik/zvekd.pid");
    const std::string socket = platform::PortSocketPath(kPortName);
    std::string output;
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
    EXPECT_EQ(RunZvekd({"--root", root}, &output), 1);
    EXPECT_NE(output.find("another instance"), std::string::npos) << output;

    // A listener with the deployment's context gets what --push sends.
    const uint8_t context[4] = {0x31, 0x4B, 0x56, 0x5A};  // ListenerContext=0x5A564B31
    platform::PortHandle listener = platform::kNoPort;
    ASSERT_EQ(platform::PortConnect(kPortName, context, 4, &listener), 0);
    output.clear();
    ASSERT_EQ(RunZvekd({"--root", root, "--push", "01ab7f"}, &output), 0) << output;
    EXPECT_EQ(output, "1\n");
    std::vector<uint8_t> message(6216);
    ASSERT_EQ(platform::PortGetMessage(listener, message.data(), 6216), 0);
    EXPECT_EQ(message[16], 0x01);
    EXPECT_EQ(message[17], 0xAB);
    EXPECT_EQ(message[18], 0x7F);
    platform::PortClose(listener);

    // A wrong context is refused.
    const uint8_t wrong[4] = {1, 2, 3, 4};
    EXPECT_EQ(platform::PortConnect(kPortName, wrong, 4, &listener), static_cast<int32_t>(0x80070005));

    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGTERM), 0);
    for (int i = 0; i < 250 && !Gone(static_cast<pid_t>(pid)); ++i) usleep(20000);
    EXPECT_TRUE(Gone(static_cast<pid_t>(pid)));
    EXPECT_FALSE(FileExists(socket));
    EXPECT_FALSE(FileExists(sandbox.Path("run/zavik/zvekd.ctl")));
    EXPECT_FALSE(FileExists(pidPath));
    EXPECT_EQ(VeskGetValue(&value), VESK_E_PORT_CONNECT);
}

TEST_F(ZvekdDaemonTest, RejectsBadArguments) {
    std::string output;
    EXPECT_EQ(RunZvekd({"--bogus"}, &output), 2);
    output.clear();
    EXPECT_EQ(RunZvekd({"--root", Sandbox::Get().root(), "--push", "0g"}, &output), 2);
    output.clear();
    EXPECT_EQ(RunZvekd({"--root", Sandbox::Get().root(), "--push", "00"}, &output), 1) << "no daemon to reach";
}

}  // namespace
}  // namespace zavik::test
