#include "support/reliability_process.h"

#if defined(_WIN32)
// Windows: the child is CreateProcess'd with its role in the environment; its
// ready signal is an inherited anonymous pipe whose handle value it finds in
// the environment too; a kill is TerminateProcess with the code a SIGKILL'd
// child has on POSIX.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "peer_daemon.h"
#include "support/sandbox.h"

namespace zavik::test {

namespace {

const std::string kArgPrefix = "ZAVIK_RELIABILITY_ARG_";
const char* const kReadyVariable = "ZAVIK_RELIABILITY_READY";
constexpr int kKilledCode = 128 + 9;

std::mutex& ProcessesMutex() {
    static std::mutex mutex;
    return mutex;
}
// Process handles of the children not yet reaped, by id.
std::map<int, HANDLE>& Processes() {
    static std::map<int, HANDLE> processes;
    return processes;
}
// Read ends of the ready pipes, by the number handed out as readyFd.
std::map<int, HANDLE>& ReadyPipes() {
    static std::map<int, HANDLE> pipes;
    return pipes;
}

HANDLE ProcessOf(int pid) {
    std::lock_guard<std::mutex> lock(ProcessesMutex());
    auto found = Processes().find(pid);
    return found == Processes().end() ? nullptr : found->second;
}

void Forget(int pid) {
    std::lock_guard<std::mutex> lock(ProcessesMutex());
    auto found = Processes().find(pid);
    if (found == Processes().end()) return;
    CloseHandle(found->second);
    Processes().erase(found);
}

std::wstring Wide(const std::string& utf8) {
    std::u16string text = U16(utf8);
    return std::wstring(text.begin(), text.end());
}

std::string Narrow(const wchar_t* text) { return Utf8(std::u16string(text, text + wcslen(text))); }

}  // namespace

Child SpawnChild(const std::string& childTest, const std::string& role,
                 const std::map<std::string, std::string>& args) {
    wchar_t exe[MAX_PATH + 1] = {};
    DWORD length = GetModuleFileNameW(nullptr, exe, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) throw std::runtime_error("cannot find this program");

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr);

    // The environment block: this process's, without an earlier role.
    std::wstring block;
    if (wchar_t* env = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = env; *entry != L'\0'; entry += wcslen(entry) + 1) {
            std::string text = Narrow(entry);
            if (text.rfind(kArgPrefix, 0) == 0 || text.rfind(std::string(kChildRoleVariable) + "=", 0) == 0 ||
                text.rfind(std::string(kReadyVariable) + "=", 0) == 0) {
                continue;
            }
            block += entry;
            block.push_back(L'\0');
        }
        FreeEnvironmentStringsW(env);
    }
    auto add = [&](const std::string& entry) {
        block += Wide(entry);
        block.push_back(L'\0');
    };
    add(std::string(kChildRoleVariable) + "=" + role);
    add(std::string(kReadyVariable) + "=" + std::to_string(reinterpret_cast<uintptr_t>(writeEnd)));
    for (const auto& [name, value] : args) add(kArgPrefix + name + "=" + value);
    block.push_back(L'\0');

    using zavik::peer::QuoteArgument;
    std::wstring command = QuoteArgument(exe) + L" " + QuoteArgument(Wide("--gtest_filter=" + childTest)) +
                           L" --gtest_also_run_disabled_tests";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = nul;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    BOOL started = CreateProcessW(exe, command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                  block.data(), nullptr, &startup, &info);
    DWORD error = GetLastError();
    CloseHandle(writeEnd);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!started) {
        CloseHandle(readEnd);
        throw std::runtime_error("CreateProcess failed: " + std::to_string(error));
    }
    CloseHandle(info.hThread);
    const int pid = static_cast<int>(info.dwProcessId);
    std::lock_guard<std::mutex> lock(ProcessesMutex());
    Processes()[pid] = info.hProcess;
    ReadyPipes()[pid] = readEnd;
    return Child{pid, pid};
}

void SignalReady() {
    const char* value = std::getenv(kReadyVariable);
    if (value == nullptr) return;  // no parent listening: the work runs all the same
    auto pipe = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(value, nullptr, 10)));
    const char byte = 'R';
    DWORD written = 0;
    ::WriteFile(pipe, &byte, 1, &written, nullptr);
}

bool WaitReady(Child& child, int timeoutMs) {
    if (child.readyFd < 0) return false;
    HANDLE pipe = nullptr;
    {
        std::lock_guard<std::mutex> lock(ProcessesMutex());
        auto found = ReadyPipes().find(child.readyFd);
        if (found != ReadyPipes().end()) {
            pipe = found->second;
            ReadyPipes().erase(found);
        }
    }
    child.readyFd = -1;
    if (pipe == nullptr) return false;
    // Anonymous pipes have no waitable reads: look until the byte is there,
    // the child is gone (broken pipe), or the time is up.
    bool ready = false;
    const int64_t deadline = NowMicros() + int64_t{timeoutMs} * 1000;
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) break;
        if (available > 0) {
            char byte = 0;
            DWORD got = 0;
            ready = ::ReadFile(pipe, &byte, 1, &got, nullptr) && got == 1;
            break;
        }
        if (NowMicros() >= deadline) break;
        SleepMicros(200);
    }
    CloseHandle(pipe);
    return ready;
}

std::string ChildArg(const std::string& name) {
    const char* value = std::getenv((kArgPrefix + name).c_str());
    return value != nullptr ? value : "";
}

std::optional<int> WaitChild(int pid, int timeoutMs) {
    HANDLE process = ProcessOf(pid);
    if (process == nullptr) return -1;
    DWORD waited = WaitForSingleObject(process, static_cast<DWORD>(timeoutMs));
    if (waited == WAIT_TIMEOUT) return std::nullopt;
    DWORD code = 0;
    if (waited != WAIT_OBJECT_0 || !GetExitCodeProcess(process, &code)) code = static_cast<DWORD>(-1);
    Forget(pid);
    return static_cast<int>(code);
}

bool KillChild(int pid) {
    HANDLE process = ProcessOf(pid);
    if (process == nullptr) return false;
    bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    if (running) {
        // Fails when it ended on its own just before.
        running = TerminateProcess(process, kKilledCode) != FALSE;
        WaitForSingleObject(process, INFINITE);
        DWORD code = 0;
        if (running && GetExitCodeProcess(process, &code) && code != static_cast<DWORD>(kKilledCode)) {
            running = false;
        }
    }
    Forget(pid);
    return running;
}

void ExitChild(int code) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    for (;;) {
    }
}

int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SleepMicros(int64_t micros) {
    if (micros > 0) std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

bool MountTmpfs(const std::string&, uint64_t, std::string* why) {
    *why = "Windows has no small file system to mount for a test";
    return false;
}

void Unmount(const std::string&) {}

int RunShell(const std::string& command) { return std::system(command.c_str()); }

}  // namespace zavik::test

#else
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

#endif
