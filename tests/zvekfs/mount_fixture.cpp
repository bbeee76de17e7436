/*
 * Runs a real zvekfs daemon for each test and gives the tests two kinds of caller. The test
 * process registers its own pid with the daemon, while helpers are this same program spawned again
 * with ZVEKFS_HELPER in the environment, answering through a pipe on their stdout. SetUp makes the
 * folders and starts the daemon before it sends the user, key, mode and process; TearDown stops
 * the daemon and checks that the mount is gone. Processes are awaited through pidfds and the mount
 * through /proc/self/mountinfo, with time limits, so a hung process becomes a failure.
 */
#include "mount_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace zavik::test {
namespace {

// A private mount namespace for the whole test program (before any thread
// exists): its mounts are invisible to the machine and die with it.
bool EnterPrivateMountNamespace() {
    // Helpers stay in the namespace they inherit: one of their own would keep a private copy of
    // the mount and miss a later unmount.
    if (std::getenv("ZVEKFS_HELPER") != nullptr || geteuid() != 0) return false;
    if (unshare(CLONE_NEWNS) != 0) return false;
    // unshare copies the mount table with its sharing intact, so without the recursive MS_PRIVATE
    // new mounts could still spread back to the machine.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}
const bool g_privateNamespace = EnterPrivateMountNamespace();

// Raw system call: -1 with errno on failure. A pidfd polls readable once its process ends, which
// allows a wait with a timeout, something waitpid does not offer.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits for a process given by pidfd to end; false after `timeoutMs`.
bool WaitPidfd(int pidfd, int timeoutMs) {
    pollfd p{pidfd, POLLIN, 0};
    for (;;) {
        int n = poll(&p, 1, timeoutMs);
        // This only observes the end. A child must still be reaped with waitpid, but the process
        // need not be a child, as with the daemon.
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Joins the arguments with the byte 0x1f, so spaces in paths survive: {"read", "/m/a b"} becomes
// read, 0x1f, /m/a b. An argument must not contain that byte itself.
std::string HelperSpec(const std::vector<std::string>& args) {
    std::string spec = "ZVEKFS_HELPER=";
    for (size_t i = 0; i < args.size(); ++i) {
        if (i != 0) spec += '\x1f';
        spec += args[i];
    }
    return spec;
}

}  // namespace

const std::vector<MountKey>& MountKeys() {
    // Tests pick entries by index (1 is Rc4, 2 is Aes, 3 is Sm4), so the order matters.
    static const std::vector<MountKey> keys = {
        {"Seal", 1, "SEAL-key-20-bytes-!!"},
        {"Rc4", 2, "rc4 content key."},
        {"Aes", 3, "aes-128 key 16 b"},
        {"Sm4", 4, "sm4 content key."},
    };
    return keys;
}

RunningHelper StartHelper(const std::vector<std::string>& args) {
    RunningHelper helper;
    int fds[2];
    // Both ends close on exec; only the copy that dup2 makes on descriptor 1 stays open in the
    // helper.
    if (pipe2(fds, O_CLOEXEC) != 0) return helper;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(HelperSpec(args));
    // Pointers are taken only once env is complete, because a growing vector moves its strings and
    // would leave them dangling.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go, or reading the pipe would never reach end of file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return helper;
    }
    helper.pid = pid;
    helper.outFd = fds[0];
    return helper;
}

// Collects output until end of file, then waits for the exit, both against one deadline. The
// status is the exit code, or -1 if the helper never started or died by a signal.
HelperResult FinishHelper(RunningHelper helper, int timeoutMs) {
    HelperResult result;
    if (helper.pid < 0) return result;
    const int64_t deadline = NowMs() + timeoutMs;
    char buffer[65536];
    for (;;) {
        // Clamped at 0 because poll takes a negative timeout as "wait forever".
        int left = static_cast<int>(std::max<int64_t>(0, deadline - NowMs()));
        pollfd p{helper.outFd, POLLIN, 0};
        int n = poll(&p, 1, left);
        if (n == 0) break;  // the helper hangs: killed below
        if (n < 0 && errno == EINTR) continue;
        ssize_t got = read(helper.outFd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        result.out.append(buffer, static_cast<size_t>(got));
    }
    close(helper.outFd);
    int pidfd = PidfdOpen(helper.pid);
    if (pidfd < 0 || !WaitPidfd(pidfd, static_cast<int>(std::max<int64_t>(1, deadline - NowMs())))) {
        kill(helper.pid, SIGKILL);
    }
    if (pidfd >= 0) close(pidfd);
    int status = 0;
    // Blocks without a limit, but by now the helper has either ended or been sent SIGKILL.
    waitpid(helper.pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

HelperResult RunHelper(const std::vector<std::string>& args, int timeoutMs) {
    return FinishHelper(StartHelper(args), timeoutMs);
}

void MountTest::SetUp() {
    sandbox_ = &Sandbox::Get();
    sandbox_->DefaultDeploy();
    std::remove(sandbox_->Path("etc/zavik/ZavikVerCon.ini").c_str());
    const std::string base = sandbox_->TestDir();
    dir_ = base + "/protected";
    outside_ = base + "/outside";
    mkdir(dir_.c_str(), 0755);
    mkdir(outside_.c_str(), 0755);
    account_ = Sandbox::CurrentAccount();
    tray_ = std::make_unique<TrayPeer>(TrayPeer::Fields(account_, "131072", "3", "12", "Sales"));
    StartDaemon();
    // A skip or failure inside StartDaemon returns only from StartDaemon, so started_ carries the
    // outcome back here.
    if (!started_) return;
    UserInfo user;
    std::memset(&user, 0, sizeof user);
    std::strncpy(user.accountName, account_.c_str(), sizeof user.accountName - 1);
    ASSERT_EQ(VeskInsertUserInfo(&user), VESK_OK);
    UseKey(MountKeys()[2]);
    ASSERT_EQ(VeskSetEnMode(1), VESK_OK);
    ASSERT_EQ(VeskInsertProc(static_cast<uint32_t>(getpid()), 1), VESK_OK);
}

void MountTest::TearDown() {
    if (daemonPid_ > 0) StopDaemon();
    EXPECT_FALSE(Mounted()) << "a mount was left behind";
    tray_.reset();
}

void MountTest::StartDaemon() {
    started_ = false;
    const bool required = std::getenv("ZVEKFS_REQUIRE_MOUNT") != nullptr;
    int probe = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (probe < 0) {
        if (required) ADD_FAILURE() << "/dev/fuse cannot be opened: " << std::strerror(errno);
        GTEST_SKIP() << "/dev/fuse cannot be opened: " << std::strerror(errno);
    }
    close(probe);
    const std::string binary = std::string(ZAVIK_BINARY_DIR) + "/tools/zvekfs/zvekfs";
    const std::string pidFile = sandbox_->Path("run/zvekfs-" + std::to_string(++counter_) + ".pid");
    const std::string log = dir_ + ".log";
    // counter_ starts at 0 in each test, so the first pid file is always zvekfs-1.pid. A leftover
    // from an earlier test would otherwise hand back an old pid.
    std::remove(pidFile.c_str());
    std::vector<std::string> args = {binary, "--root", sandbox_->root(), "--mount", dir_, "--daemon", "--pidfile", pidFile};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (logFd >= 0) posix_spawn_file_actions_adddup2(&actions, logFd, 2);
    pid_t launcher = -1;
    int rc = posix_spawn(&launcher, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (logFd >= 0) close(logFd);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << binary << ": " << std::strerror(rc);
        return;
    }
    // The launcher returns once the daemon serves (or failed).
    int launcherFd = PidfdOpen(launcher);
    bool ended = launcherFd >= 0 && WaitPidfd(launcherFd, 60000);
    if (launcherFd >= 0) close(launcherFd);
    if (!ended) kill(launcher, SIGKILL);
    int status = 0;
    waitpid(launcher, &status, 0);
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string text = FileExists(log) ? ReadFile(log) : std::string();
        if (text.find("cannot mount") != std::string::npos && !required) {
            GTEST_SKIP() << "mounting is not permitted here: " << text;
        }
        ADD_FAILURE() << "zvekfs did not start: " << text;
        return;
    }
    std::ifstream in(pidFile);
    in >> daemonPid_;
    // The daemon is not a child of this process, so waitpid cannot watch it; the pidfd kept here
    // is what StopDaemon waits on.
    daemonPidfd_ = daemonPid_ > 0 ? PidfdOpen(daemonPid_) : -1;
    if (daemonPidfd_ < 0 || !Mounted()) {
        ADD_FAILURE() << "zvekfs reported ready without a mount";
        return;
    }
    started_ = true;
}

void MountTest::StopDaemon(int signal) {
    // Makes a second stop a no-op: a test may stop the daemon itself and TearDown still runs.
    if (daemonPid_ <= 0) return;
    kill(daemonPid_, signal);
    EXPECT_TRUE(WaitPidfd(daemonPidfd_, 30000)) << "zvekfs did not end";
    close(daemonPidfd_);
    daemonPidfd_ = -1;
    daemonPid_ = -1;
    EXPECT_TRUE(WaitUnmounted(30000));
    if (signal == SIGTERM) {
        EXPECT_FALSE(FileExists(sandbox_->Path("run/zavik/ZvekPort"))) << "port socket left";
    }
}

bool MountTest::Mounted() const {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        // The fifth field is the mount point. The kernel writes spaces in it as octal escapes, so
        // dir_ must not contain any.
        fields >> id >> parent >> devno >> root >> point;
        if (point == dir_) return true;
    }
    return false;
}

bool MountTest::WaitUnmounted(int timeoutMs) const {
    // The mount table signals every change on its file.
    int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    const int64_t deadline = NowMs() + timeoutMs;
    bool gone = false;
    // The file was opened before the first check, so an unmount that falls between a check and the
    // poll still wakes the poll.
    while (!(gone = !Mounted())) {
        int left = static_cast<int>(deadline - NowMs());
        if (left <= 0 || fd < 0) break;
        // The table is readable at all times; a change shows up as POLLPRI.
        pollfd p{fd, POLLPRI, 0};
        poll(&p, 1, left);
        char buffer[4096];
        lseek(fd, 0, SEEK_SET);
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
    }
    if (fd >= 0) close(fd);
    return gone;
}

void MountTest::UseKey(const MountKey& key) {
    key_ = key;
    ASSERT_EQ(VeskInsertKey(reinterpret_cast<const uint8_t*>(key.bytes.data()), static_cast<uint32_t>(key.bytes.size()),
                            VESK_KEY_ENCRYPTION, key.algorithm),
              VESK_OK);
}

std::string MountTest::EncryptedBytes(const std::string& plain) {
    // Shares counter_ with the pid files: after SetUp has used 1, the first file here is e2.
    const std::string path = outside_ + "/e" + std::to_string(++counter_);
    WriteFile(path, plain);
    EXPECT_EQ(VeskEncryptFileW(U16(path).c_str(), U16(path).c_str()), VESK_OK);
    return ReadFile(path);
}

std::string MountTest::StoredBytes(const std::string& name) {
    HelperResult result = RunHelper({"read", Path(name)});
    EXPECT_EQ(result.status, 0) << "untrusted read of " << name;
    return result.out;
}

}  // namespace zavik::test
