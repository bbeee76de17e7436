// The reference authorization server daemon: rules file, ServerInfo.ini,
// one log line per request, and a clean stop on SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "access/access.h"
#include "access_fixture.h"
#include "enfile_builder.h"

namespace zavik::test {
namespace {

const std::string kAuthd = std::string(ZAVIK_BINARY_DIR) + "/tools/authd/zavik-authd";

pid_t Spawn(const std::vector<std::string>& args, const std::string& stderrPath) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (::freopen(stderrPath.c_str(), "w", stderr) == nullptr) ::_exit(126);
        ::execv(args[0].c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

class Authd : public AccessTest {
protected:
    void SetUp() override {
        AccessTest::SetUp();
        if (::access(kAuthd.c_str(), X_OK) != 0) GTEST_SKIP() << "zavik-authd not built";
        std::remove(Sandbox::Get().Path("etc/zavik/ServerInfo.ini").c_str());
        log_ = dir_ + "/authd.log";
    }
    // Runs zavik-authd on a rules file holding `rules`, with --pidfile when
    // one is given; its stderr goes to log_.
    pid_t StartAuthd(const std::string& rules, const std::string& pidFile = "") {
        const std::string rulesFile = dir_ + "/rules.txt";
        WriteFile(rulesFile, rules);
        std::vector<std::string> args = {kAuthd, "--root", Sandbox::Get().root(), "--rules", rulesFile};
        if (!pidFile.empty()) args.insert(args.end(), {"--pidfile", pidFile});
        return Spawn(args, log_);
    }

    std::string log_;
};

TEST_F(Authd, AnswersFromItsRulesAndStopsCleanly) {
    const std::string pidFile = dir_ + "/authd.pid";
    pid_t pid = StartAuthd("# test rules\n\nbob * deny 1083\n* * allow\n", pidFile);
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 500 && !FileExists(pidFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(FileExists(pidFile));
    EXPECT_NE(ReadFile(Sandbox::Get().Path("etc/zavik/ServerInfo.ini")).find("ip=127.0.0.1"), std::string::npos);

    SetDriverUser("zed");
    HeaderSpec spec;
    spec.fileType = kFileTypeAuthorization;
    const std::u16string path = U16(WriteEncryptedFile(dir_, "a.aut", spec));
    uint32_t status = 7;
    AuthGrant grant;
    ASSERT_EQ(AskAuthServer(path.c_str(), u"bob", kAuthConsent, &status, &grant), 0u);
    EXPECT_EQ(status, 1083u);
    ASSERT_EQ(AskAuthServer(path.c_str(), u"eve", kAuthQuery, &status, &grant), 0u);
    EXPECT_EQ(status, 0u);

    ::kill(pid, SIGTERM);
    int exit = Wait(pid);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit;
    EXPECT_FALSE(FileExists(pidFile));
    const std::string lines = ReadFile(log_);
    EXPECT_NE(lines.find("user=bob kind=consent"), std::string::npos) << lines;
    EXPECT_NE(lines.find("decision=deny 1083"), std::string::npos) << lines;
    EXPECT_NE(lines.find("user=eve kind=query"), std::string::npos) << lines;
    EXPECT_NE(lines.find("decision=allow"), std::string::npos) << lines;
}

TEST_F(Authd, RefusesABadRulesFile) {
    int exit = Wait(StartAuthd("bob * maybe\n"));
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 1) << exit;
    EXPECT_NE(ReadFile(log_).find("rule line 1"), std::string::npos);
}

// A pid file that cannot be written is a failed start, not a silent one.
TEST_F(Authd, UnwritablePidFileEndsTheServer) {
    const std::string pidFile = dir_ + "/missing/authd.pid";
    int exit = Wait(StartAuthd("* * allow\n", pidFile));
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 1) << exit;
    EXPECT_NE(ReadFile(log_).find("zavik-authd: cannot write " + pidFile), std::string::npos) << ReadFile(log_);
}

// A TCP connection to the server that sends `bytes` and then stays silent.
int SilentClient(uint16_t port, size_t bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    std::string partial(bytes, '\0');
    if (bytes != 0 && ::send(fd, partial.data(), bytes, MSG_NOSIGNAL) != static_cast<ssize_t>(bytes)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the server ends the connection within `ms`.
bool ClosedByServerWithin(int fd, int ms) {
    // Whatever the server still sends is read and dropped until it closes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
        char buffer[65536];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
}

// Local users who connect and say nothing, or half a request, must neither
// delay anyone's answer nor keep a connection for good: each has a time
// limit, and beyond the cap the oldest makes room.
TEST_F(Authd, SilentClientsDelayNobodyAndAreCutOff) {
    const std::string pidFile = dir_ + "/authd.pid";
    pid_t pid = StartAuthd("* * deny 1083\n", pidFile);
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 500 && !FileExists(pidFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(FileExists(pidFile));
    const std::string info = ReadFile(Sandbox::Get().Path("etc/zavik/ServerInfo.ini"));
    const size_t at = info.find("port=");
    ASSERT_NE(at, std::string::npos) << info;
    const auto port = static_cast<uint16_t>(std::stoi(info.substr(at + 5)));

    SetDriverUser("zed");
    HeaderSpec spec;
    spec.fileType = kFileTypeAuthorization;
    const std::u16string path = U16(WriteEncryptedFile(dir_, "a.aut", spec));
    for (size_t silent : {size_t{3}, size_t{200}}) {
        SCOPED_TRACE(std::to_string(silent) + " silent connections");
        std::vector<int> idle;
        for (size_t i = 0; i < silent; ++i) {
            int fd = SilentClient(port, i % 2 == 0 ? 0 : 100);
            ASSERT_GE(fd, 0);
            idle.push_back(fd);
        }
        uint32_t status = 7;
        AuthGrant grant;
        EXPECT_EQ(AskAuthServer(path.c_str(), u"bob", kAuthConsent, &status, &grant), 0u);
        EXPECT_EQ(status, 1083u);
        // The first three are within the cap: only their time limit ends them.
        EXPECT_TRUE(ClosedByServerWithin(idle[0], 15000));
        EXPECT_TRUE(ClosedByServerWithin(idle[1], 15000));
        for (int fd : idle) ::close(fd);
    }

    ::kill(pid, SIGTERM);
    int exit = Wait(pid);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit;
}

}  // namespace
}  // namespace zavik::test
