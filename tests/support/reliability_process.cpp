#include "support/reliability_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace zavik::test {

namespace {

const std::string kArgPrefix = "ZAVIK_RELIABILITY_ARG_";
// The descriptor on which a child signals that its work starts.
constexpr int kReadyFd = 3;

std::string ExecutablePath() {
    std::vector<char> buffer(4096);
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) throw std::runtime_error("cannot read /proc/self/exe");
    return std::string(buffer.data(), static_cast<size_t>(length));
}

// Exit code of a reaped child in the shell's convention.
int StatusCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Child SpawnChild(const std::string& childTest, const std::string& role,
               const std::map<std::string, std::string>& args) {
    const std::string exe = ExecutablePath();
    std::vector<std::string> argStrings = {exe, "--gtest_filter=" + childTest,
                                           "--gtest_also_run_disabled_tests"};
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        if (entry.rfind(kArgPrefix, 0) == 0 || entry.rfind(std::string(kChildRoleVariable) + "=", 0) == 0) {
            continue;
        }
        envStrings.push_back(entry);
    }
    envStrings.push_back(std::string(kChildRoleVariable) + "=" + role);
    for (const auto& [name, value] : args) envStrings.push_back(kArgPrefix + name + "=" + value);

    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    int ready[2] = {-1, -1};
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ready[1], kReadyFd);
    pid_t pid = -1;
    int error = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    if (error != 0) {
        close(ready[0]);
        throw std::runtime_error("posix_spawn failed: " + std::to_string(error));
    }
    return Child{pid, ready[0]};
}

void SignalReady() {
    const char byte = 'R';
    if (write(kReadyFd, &byte, 1) != 1) {
        // No parent listening: the work runs all the same.
    }
}

bool WaitReady(Child& child, int timeoutMs) {
    if (child.readyFd < 0) return false;
    pollfd entry {child.readyFd, POLLIN, 0};
    bool ready = false;
    int polled = 0;
    do {
        polled = poll(&entry, 1, timeoutMs);
    } while (polled < 0 && errno == EINTR);
    if (polled == 1 && (entry.revents & POLLIN) != 0) {
        char byte = 0;
        ready = read(child.readyFd, &byte, 1) == 1;
    }
    close(child.readyFd);
    child.readyFd = -1;
    return ready;
}

std::string ChildArg(const std::string& name) {
    const char* value = std::getenv((kArgPrefix + name).c_str());
    return value != nullptr ? value : "";
}

std::optional<int> WaitChild(int pid, int timeoutMs) {
    const int64_t deadline = NowMicros() + int64_t{timeoutMs} * 1000;
    for (;;) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return StatusCode(status);
        if (got < 0 && errno != EINTR) return -1;
        if (NowMicros() >= deadline) return std::nullopt;
        SleepMicros(500);
    }
}

bool KillChild(int pid) {
    int status = 0;
    // Still running when it has not exited by the time the signal goes out.
    bool running = waitpid(pid, &status, WNOHANG) == 0;
    if (running) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // It may have exited on its own just before the signal.
        if (WIFEXITED(status)) running = false;
    }
    return running;
}

void ExitChild(int code) { _exit(code); }

int64_t NowMicros() {
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

void SleepMicros(int64_t micros) {
    if (micros <= 0) return;
    timespec wait {static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

bool MountTmpfs(const std::string& path, uint64_t bytes, std::string* why) {
    if (geteuid() != 0) {
        *why = "not running as root";
        return false;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        *why = std::string("mount -t tmpfs refused: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void Unmount(const std::string& path) { umount2(path.c_str(), MNT_DETACH); }

int RunShell(const std::string& command) {
    int status = std::system(command.c_str());
    if (status == -1) return -1;
    return StatusCode(status);
}

}  // namespace zavik::test
