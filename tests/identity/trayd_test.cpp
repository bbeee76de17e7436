// The reference tray daemon: command-line escapes, the re-read reply file,
// and a clean stop on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "identity/tray.h"
#include "support/sandbox.h"

namespace zavik::test {
namespace {

const std::string kTrayd = std::string(ZAVIK_BINARY_DIR) + "/tools/trayd/zavik-trayd";

class Trayd : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kTrayd.c_str(), X_OK) != 0) GTEST_SKIP() << "zavik-trayd not built";
        Sandbox::Get().SetConsoleUser(Sandbox::CurrentAccount());
        socket_ = Sandbox::Get().Path("run/zavik/pipe/CtxTrayIconPipe" + Sandbox::CurrentAccount());
        pidFile_ = Sandbox::Get().TestDir() + "/trayd.pid";
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Forks zavik-trayd with --root and `extra`; stderr is discarded when
    // `quiet`. The child's pid, -1 when the fork fails.
    static pid_t Launch(const std::vector<std::string>& extra, bool quiet) {
        std::vector<std::string> args = {kTrayd, "--root", Sandbox::Get().root()};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            if (quiet) ::freopen("/dev/null", "w", stderr);
            ::execv(kTrayd.c_str(), argv.data());
            ::_exit(127);
        }
        return pid;
    }
    // Starts the tray with a pid file and waits until it serves.
    void Start(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"--pidfile", pidFile_};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = Launch(args, false);
        ASSERT_GE(pid_, 0);
        for (int i = 0; i < 500 && !FileExists(pidFile_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(FileExists(pidFile_));
    }
    // Runs the tray with `extra` (stderr discarded) until it exits; its wait
    // status.
    static int RunToExit(const std::vector<std::string>& extra) {
        pid_t pid = Launch(extra, true);
        if (pid < 0) return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }
    int StopWithSigterm() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    std::string socket_;
    std::string pidFile_;
    pid_t pid_ = -1;
};

TEST_F(Trayd, ServesTheEscapedReplyAndStopsCleanly) {
    Start({"--reply", "alice\\r\\nx\\r\\n131072\\r\\n3\\r\\ny\\r\\n\\x01\\r\\nSales"});
    TrayUserInfo info;
    std::memset(&info, 0, sizeof(info));
    ASSERT_EQ(VeskGetUserInfoEx(&info), 0u);
    EXPECT_STREQ(info.accountName, "alice");
    EXPECT_EQ(info.departmentId, 0);
    EXPECT_STREQ(info.departmentName, "Sales");
    int status = StopWithSigterm();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(FileExists(socket_));
    EXPECT_FALSE(FileExists(pidFile_));
}

TEST_F(Trayd, ReplyFileIsReadOnEveryConnection) {
    const std::string replyFile = Sandbox::Get().TestDir() + "/reply.txt";
    WriteFile(replyFile, "-1");
    Start({"--reply-file", replyFile});
    uint32_t loggedIn = 7;
    ASSERT_EQ(VeskLoginCheck(&loggedIn), 0u);
    EXPECT_EQ(loggedIn, 0u);
    WriteFile(replyFile, "bob\nx\n0\n1\ny\n2\nOps\n");
    ASSERT_EQ(VeskLoginCheck(&loggedIn), 0u);
    EXPECT_EQ(loggedIn, 1u);
    StopWithSigterm();
}

TEST_F(Trayd, RejectsBadArguments) {
    const std::vector<std::vector<std::string>> bad = {
        {"--reply", "x", "--reply-file", "y"},  // both sources
        {},                                     // no source
        {"--bogus"},
    };
    for (const auto& extra : bad) {
        int status = RunToExit(extra);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    }
}

// A pid file that cannot be written is a failed start, not a silent one.
TEST_F(Trayd, UnwritablePidFileEndsTheTray) {
    int status = RunToExit({"--reply", "x", "--pidfile", Sandbox::Get().TestDir() + "/missing/trayd.pid"});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_FALSE(FileExists(socket_));
}

}  // namespace
}  // namespace zavik::test
