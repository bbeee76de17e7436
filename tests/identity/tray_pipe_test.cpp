// The tray pipe client against a real tray socket in the sandbox: the
// lookup of the console user, the wait/open/read steps and their debug
// texts, and hostile trays.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "identity/tray.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/posix/posix_platform.h"
#include "support/sandbox.h"
#include "support/tray_peer.h"

namespace zavik::test {
namespace {

const std::string kReply = TrayPeer::Fields("alice", "131072", "3", "12", "Sales");

class TrayPipe : public ::testing::Test {
protected:
    void SetUp() override {
        Sandbox& box = Sandbox::Get();
        box.SetConsoleUser(Sandbox::CurrentAccount());
        ::chmod(box.Path("run/zavik/console-user").c_str(), 0644);
        box.ClearDebugOutput();
    }
    void TearDown() override {
        faults::Disarm();
        Sandbox::Get().SetConsoleUser(Sandbox::CurrentAccount());
    }
    static std::string Debug() { return Sandbox::Get().ReadDebugOutput(); }
    static bool Read(std::string& reply) {
        uint8_t buffer[kTrayReplySize] = {};
        bool ok = ReadTrayReply(buffer);
        reply.assign(reinterpret_cast<const char*>(buffer), sizeof(buffer));
        return ok;
    }
};

TEST_F(TrayPipe, ReadsTheReplyAndLeavesZerosAfterIt) {
    TrayPeer tray(kReply);
    std::string reply;
    ASSERT_TRUE(Read(reply));
    EXPECT_EQ(reply.substr(0, kReply.size()), kReply);
    EXPECT_EQ(reply.find_first_not_of('\0', kReply.size()), std::string::npos);
    EXPECT_EQ(Debug(), "");
}

// The wait's probe connection is the one read: the tray answers each
// question once, and no answer goes to a socket closed unread.
TEST_F(TrayPipe, EveryReadIsOneConnection) {
    TrayPeer tray(kReply);
    for (int i = 0; i < 3; ++i) {
        const unsigned before = tray.Connections();
        std::string reply;
        ASSERT_TRUE(Read(reply));
        EXPECT_EQ(reply.substr(0, kReply.size()), kReply);
        EXPECT_EQ(tray.Connections() - before, 1u);
    }
    // A wait whose open fails leaves no connection behind for the next read.
    faults::Arm(faults::Point::PipeOpen, 1, EIO);
    std::string reply;
    ASSERT_TRUE(Read(reply));  // the retry opens afresh
    faults::Disarm();
    EXPECT_EQ(reply.substr(0, kReply.size()), kReply);
}

TEST_F(TrayPipe, LongRepliesAreCutAt1023Bytes) {
    for (size_t size : {size_t{1023}, size_t{2000}, size_t{1} << 20}) {
        SCOPED_TRACE(size);
        std::string big = PatternBytes(size, 7);
        for (char& c : big) c = c == 0 ? 'z' : c;  // the reply is a text up to its first zero
        TrayPeer tray(big);
        std::string reply;
        ASSERT_TRUE(Read(reply));
        EXPECT_EQ(reply.substr(0, 1023), big.substr(0, 1023));
        EXPECT_EQ(reply[1023], '\0');
    }
}

TEST_F(TrayPipe, GarbageRepliesParseWithoutHarm) {
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        TrayPeer tray(PatternBytes(1500, seed));
        TrayUserInfo info;
        std::memset(&info, 0, sizeof(info));
        ResultCode rc = VeskGetUserInfoEx(&info);
        EXPECT_TRUE(rc == 0 || rc == VESK_E_TRAY_INFO || rc == VESK_E_NOT_LOGGED_IN) << rc;
    }
}

TEST_F(TrayPipe, ConsoleUserLookupFailures) {
    Sandbox& box = Sandbox::Get();
    const std::string file = box.Path("run/zavik/console-user");
    struct Setup {
        const char* name;
        std::string content;  // empty: no file
        mode_t mode;
    } setups[] = {
        {"no console-user file", "", 0644},
        {"writable by others", Sandbox::CurrentAccount() + "\n", 0666},
        {"writable by group", Sandbox::CurrentAccount() + "\n", 0664},
        {"empty line", "\n", 0644},
        {"name of 128 units", std::string(128, 'a') + "\n", 0644},
        {"malformed UTF-8", "al\xFF" "ice\n", 0644},
        {"overlong form of '/'", ".." "\xC0\xAF" "..\n", 0644},
    };
    TrayPeer tray(kReply);
    for (const Setup& s : setups) {
        SCOPED_TRACE(s.name);
        ::unlink(file.c_str());
        if (!s.content.empty()) {
            WriteFile(file, s.content);
            ::chmod(file.c_str(), s.mode);
        }
        box.ClearDebugOutput();
        unsigned before = tray.Connections();
        std::string reply;
        EXPECT_FALSE(Read(reply));
        EXPECT_EQ(Debug(), "GetMapName failed in GetUserInfo");
        EXPECT_EQ(tray.Connections(), before) << "no pipe may be touched";
    }
}

TEST_F(TrayPipe, NameOf127UnitsFitsTheLookup) {
    Sandbox::Get().SetConsoleUser(std::string(127, 'a'));
    char16_t name[128] = {};
    EXPECT_TRUE(ShellAccountName(name, 128));
    EXPECT_EQ(std::u16string(name), std::u16string(127, u'a'));
    EXPECT_FALSE(ShellAccountName(name, 127));
}

// The pipe name comes from outside (the console-user file); it must never
// lead out of the pipe folder.
TEST_F(TrayPipe, PipeNamesStayInThePipeFolder) {
    const std::string base = Sandbox::Get().Path("run/zavik/pipe/");
    EXPECT_EQ(platform::PipeSocketPath(u"\\\\.\\pipe\\CtxTrayIconPipebob"), base + "CtxTrayIconPipebob");
    for (const char16_t* name : {u"\\\\.\\pipe\\..", u"\\\\.\\pipe\\.", u"\\\\.\\pipe\\",
                                 u"\\\\.\\pipe\\CtxTrayIconPipe../../x", u"a/b"}) {
        EXPECT_EQ(platform::PipeSocketPath(name), "") << Utf8(name);
    }
    Sandbox::Get().SetConsoleUser("../../../tmp/x");
    std::string reply;
    EXPECT_FALSE(Read(reply));
    EXPECT_EQ(Debug(), " WaitNamedPipe failed in GetUserInfo");
}

TEST_F(TrayPipe, NoTrayRunning) {
    {
        TrayPeer tray(kReply);  // leaves no socket behind once stopped
    }
    std::string reply;
    EXPECT_FALSE(Read(reply));
    EXPECT_EQ(Debug(), " WaitNamedPipe failed in GetUserInfo");
    uint32_t loggedIn = 7;
    EXPECT_EQ(VeskLoginCheck(&loggedIn), VESK_E_PIPE);
    EXPECT_EQ(loggedIn, 7u);
}

TEST_F(TrayPipe, SocketWithoutListenerFailsTheWait) {
    TrayPeer tray(kReply);
    std::string path = tray.socketPath();
    tray.Stop();
    // A stale socket file that nobody listens on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
    std::string reply;
    EXPECT_FALSE(Read(reply));
    EXPECT_EQ(Debug(), " WaitNamedPipe failed in GetUserInfo");
    ::unlink(path.c_str());
}

TEST_F(TrayPipe, TrayThatClosesOrNeverWritesFailsTheRead) {
    TrayPeer tray(kReply);
    tray.CloseWithoutWriting();
    std::string reply;
    EXPECT_FALSE(Read(reply));
    EXPECT_EQ(Debug(), "ReadFile failed in GetUserInfo！");

    Sandbox::Get().ClearDebugOutput();
    tray.NeverWrite();
    EXPECT_FALSE(Read(reply));  // ends by the read's time limit
    EXPECT_EQ(Debug(), "ReadFile failed in GetUserInfo！");
}

TEST_F(TrayPipe, EmptyReplyIsALoggedInUser) {
    TrayPeer tray("");
    uint32_t loggedIn = 7;
    EXPECT_EQ(VeskLoginCheck(&loggedIn), 0u);
    EXPECT_EQ(loggedIn, 1u);
    TrayUserInfo info;
    std::memset(&info, 0, sizeof(info));
    EXPECT_EQ(VeskGetUserInfoEx(&info), VESK_E_TRAY_INFO);
}

TEST_F(TrayPipe, LoginCheck) {
    const struct {
        std::string reply;
        uint32_t loggedIn;
    } cases[] = {{"-1", 0}, {"-1\r\n", 1}, {kReply, 1}, {"\r\n", 1}, {"garbage", 1}};
    TrayPeer tray;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        tray.SetReply(c.reply);
        uint32_t loggedIn = 7;
        EXPECT_EQ(VeskLoginCheck(&loggedIn), 0u);
        EXPECT_EQ(loggedIn, c.loggedIn);
    }
    unsigned before = tray.Connections();
    EXPECT_EQ(VeskLoginCheck(nullptr), VESK_E_PARAM);
    EXPECT_EQ(tray.Connections(), before) << "a missing output asks nobody";
}

TEST_F(TrayPipe, GetUserInfoEx) {
    TrayPeer tray(kReply);
    TrayUserInfo info;
    std::memset(&info, 0, sizeof(info));
    ASSERT_EQ(VeskGetUserInfoEx(&info), 0u);
    EXPECT_STREQ(info.accountName, "alice");
    EXPECT_EQ(info.secretLevel, 3);
    EXPECT_STREQ(info.departmentName, "Sales");
    EXPECT_EQ(info.departmentId, 12);
    EXPECT_EQ(info.checkMode, 1u);

    tray.SetReply("-1");
    std::memset(&info, 0x5A, sizeof(info));
    EXPECT_EQ(VeskGetUserInfoEx(&info), VESK_E_NOT_LOGGED_IN);
    EXPECT_EQ(info.secretLevel, 0x5A5A5A5A);

    unsigned before = tray.Connections();
    EXPECT_EQ(VeskGetUserInfoEx(nullptr), 0u);
    EXPECT_EQ(tray.Connections(), before) << "a missing record asks nobody";

    tray.Stop();
    EXPECT_EQ(VeskGetUserInfoEx(&info), VESK_E_PIPE);
}

// A plain socket bound (not yet listening) where the console user's tray
// serves, for trays that misbehave below what TrayPeer offers. -1 with errno
// when it cannot be bound.
int BindAtTrayPath(std::string* path) {
    {
        TrayPeer probe(kReply);
        *path = probe.socketPath();
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path->c_str());
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    int error = errno;
    if (fd >= 0) ::close(fd);
    errno = error;
    return -1;
}

TEST_F(TrayPipe, FirstOpenFailureIsRetried) {
    TrayPeer tray(kReply);
    for (int error : {platform::kErrorPipeBusy, EIO}) {
        SCOPED_TRACE(error);
        faults::Arm(faults::Point::PipeOpen, 1, error);
        std::string reply;
        EXPECT_TRUE(Read(reply));
        EXPECT_TRUE(faults::Fired());
        EXPECT_EQ(reply.substr(0, kReply.size()), kReply);
    }
    EXPECT_EQ(Debug(), "");
}

// A tray whose one queue slot is taken and which never accepts: the first
// open (which would use the wait's probe connection) is made to find the
// pipe busy; the probe then stays queued, every retry finds the pipe busy
// too, and the client gives up after the first attempt and 20 busy retries.
TEST_F(TrayPipe, AllInstancesBusy) {
    std::string path;
    int fd = BindAtTrayPath(&path);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::listen(fd, 0), 0);
    faults::Arm(faults::Point::PipeOpen, 1, platform::kErrorPipeBusy);
    std::string reply;
    EXPECT_FALSE(Read(reply));
    EXPECT_EQ(faults::Uses(faults::Point::PipeOpen), 21u);
    EXPECT_EQ(Debug(), "打开管道失败!CreateFile faled in GetUserInfo! Error No.: " +
                           std::to_string(platform::kErrorPipeBusy));
    ::close(fd);
    ::unlink(path.c_str());
}

TEST_F(TrayPipe, InjectedWaitAndReadFailures) {
    TrayPeer tray(kReply);
    faults::Arm(faults::Point::PipeWait, 1, EIO);
    std::string reply;
    EXPECT_FALSE(Read(reply));
    EXPECT_EQ(Debug(), " WaitNamedPipe failed in GetUserInfo");

    Sandbox::Get().ClearDebugOutput();
    faults::Arm(faults::Point::PipeRead, 1, EIO);
    EXPECT_FALSE(Read(reply));
    EXPECT_EQ(Debug(), "ReadFile failed in GetUserInfo！");
}

// A tray pipe served by another account is refused: anyone could otherwise
// forge the identity of the console user.
TEST_F(TrayPipe, PipeServedByAnotherUidIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another uid";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    uid_t uid = nobody->pw_uid;
    std::string path;
    int fd = BindAtTrayPath(&path);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The listener's credentials are taken at listen(): drop to nobody first.
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        if (::listen(fd, 8) != 0) ::_exit(4);
        char b = 1;
        if (::write(ready[1], &b, 1) != 1) ::_exit(5);
        for (;;) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) ::_exit(6);
            ssize_t ignored = ::send(c, kReply.data(), kReply.size(), MSG_NOSIGNAL);
            (void)ignored;
            ::close(c);
        }
    }
    ::close(fd);
    char b = 0;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    std::string reply;
    bool ok = Read(reply);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ::unlink(path.c_str());
    EXPECT_FALSE(ok);
    EXPECT_EQ(Debug(), "打开管道失败!CreateFile faled in GetUserInfo! Error No.: " + std::to_string(EACCES));
}

}  // namespace
}  // namespace zavik::test
