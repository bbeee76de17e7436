// OS services for the reliability tests: this test program re-executed in a
// worker role (so that the child's library state is really fresh), the
// kill, wait and clock helpers the parent needs around it, and a small
// tmpfs for a real full disk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace zavik::test {

// Environment variable naming the role of a re-executed child, and the
// prefix of its arguments (ZAVIK_RELIABILITY_ARG_<name>).
inline constexpr const char* kChildRoleVariable = "ZAVIK_RELIABILITY_ROLE";

struct Child {
    int pid = -1;
    int readyFd = -1;  // read end of the child's ready signal
};

// Starts this program again, running only `childTest` (a gtest name, usually
// a disabled test that reads the role) with the role and arguments in its
// environment. The child inherits the sandbox's environment (ZAVIK_ROOT,
// HOME, ...) and its standard output goes to /dev/null.
Child SpawnChild(const std::string& childTest, const std::string& role,
                 const std::map<std::string, std::string>& args);

// In the child: tells the parent that the work starts now.
void SignalReady();
// In the parent: waits up to `timeoutMs` for the child's ready signal; false
// when it did not come (the child ended or is slow). Closes the pipe.
bool WaitReady(Child& child, int timeoutMs);

// The argument `name` of this child (empty when missing).
std::string ChildArg(const std::string& name);

// Waits up to `timeoutMs` for `pid`; the exit code (128 + signal when it was
// killed), or nothing when it is still running.
std::optional<int> WaitChild(int pid, int timeoutMs);

// SIGKILL and reap. True when the child was still running at the kill.
bool KillChild(int pid);

// Leaves the process at once with `code`, without destructors or atexit
// handlers (a child must not tear down what the parent still owns).
[[noreturn]] void ExitChild(int code);

// Monotonic clock in microseconds.
int64_t NowMicros();
void SleepMicros(int64_t micros);

// Mounts a tmpfs of `bytes` at the existing folder `path` (root only);
// false with the reason in `why` when the machine does not allow it.
bool MountTmpfs(const std::string& path, uint64_t bytes, std::string* why);
void Unmount(const std::string& path);

// Runs `command` through the shell; its exit status (-1 when it cannot run).
int RunShell(const std::string& command);

}  // namespace zavik::test
