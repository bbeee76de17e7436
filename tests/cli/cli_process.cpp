/*
 * Starts programs as child processes and hands their output and exit status to the tests. Every
 * launch lays out argument and environment strings for execve, then forks. The one-shot runs read
 * until the child's output closes or a deadline passes, and only then reap it. With pipes they
 * share one loop that keeps stdout and stderr apart, while the terminal run reads a single merged
 * stream. BackgroundVesk instead leaves its child running and reads only when a test asks for a
 * line.
 */
#include "cli_process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <sstream>

extern char** environ;

namespace zavik::test {

namespace {

// Bounds the reading of a whole run, not each wait: the loops work out the time left on every
// pass.
constexpr int kTimeoutMs = 120000;

// Builds sorted "NAME=value" strings, splitting at the first '=' so that "A=b=c" keeps the value
// "b=c". `extra` goes in last, so a test can still set LC_ALL or LANG itself. An empty value
// leaves the variable set but empty; it does not remove it.
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // vesk speaks the locale's language: tests see English unless they ask.
    all.erase("LC_ALL");
    all.erase("LC_MESSAGES");
    all["LANG"] = "C.UTF-8";
    for (const auto& [k, v] : extra) all[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : all) out.push_back(k + "=" + v);
    return out;
}

// Owns the strings behind a null-terminated pointer array for execve. The pointers lead into
// `storage`, so the object must outlive the call, and a copy would still point at the first
// object's strings.
struct Argv {
    std::vector<std::string> storage;
    std::vector<char*> pointers;
    explicit Argv(std::vector<std::string> items) : storage(std::move(items)) {
        for (auto& s : storage) pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
};

// Reaps the child and folds its end into one number as a shell does: a normal exit gives its own
// status, death by SIGINT (2) gives 128 + 2 = 130.
int WaitExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

std::string VeskBinary() { return std::string(ZAVIK_BINARY_DIR) + "/tools/vesk/vesk"; }

bool LacksExport(const VeskRun& run) {
    return run.err.find("the loaded library does not provide") != std::string::npos;
}

bool PeersBuilt() {
    for (const char* peer : {"/tools/zvekd/zvekd", "/tools/trayd/zavik-trayd", "/tools/authd/zavik-authd"})
        if (access((std::string(ZAVIK_BINARY_DIR) + peer).c_str(), X_OK) != 0) return false;
    return true;
}

VeskRun RunVesk(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> all{VeskBinary()};
    all.insert(all.end(), args.begin(), args.end());
    return RunCommand(all, env);
}

namespace {

// Drains both pipes in one loop, since a child blocked on a full stderr pipe would never finish
// its stdout. If the pipes cannot be made, exitCode stays -1. A null `ready` or a zero `signo`
// means no signal is sent.
VeskRun RunWithHook(const std::vector<std::string>& all, const std::map<std::string, std::string>& env,
                    const std::function<bool()>* ready, int signo) {
    VeskRun run;
    Argv argv(all);
    Argv envp(MergedEnvironment(env));
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return run;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        close(outPipe[1]);
        close(errPipe[1]);
        // Reading stdin gives end of file at once, so the child cannot wait for input from the
        // test's own terminal.
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        execve(argv.pointers[0], argv.pointers.data(), envp.pointers.data());
        // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    // The parent must drop its write ends, or read would never report end of file and the loop
    // would last until the deadline.
    close(outPipe[1]);
    close(errPipe[1]);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int openCount = 2;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    while (openCount > 0) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) {
            ADD_FAILURE() << all[0] << " did not finish in time";
            kill(pid, SIGKILL);
            break;
        }
        bool watching = ready != nullptr && signo != 0;
        // While a signal is pending the wait is cut to 5 ms, so `ready` is asked again even when
        // the child prints nothing.
        if (poll(fds, 2, watching ? std::min(left, 5) : left) < 0 && errno != EINTR) break;
        if (watching && (*ready)()) {
            kill(pid, signo);
            // Zero ends the watching: the signal goes out once and later waits use all the time
            // left. The child is not reaped until after the loop, so its pid cannot have passed to
            // another process.
            signo = 0;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll ignores a negative descriptor, so the other pipe can go on alone.
                fds[i].fd = -1;
                --openCount;
            }
        }
    }
    // Descriptors are still open here only when the loop broke off early.
    for (auto& fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    run.exitCode = WaitExit(pid);
    return run;
}

}  // namespace

VeskRun RunCommand(const std::vector<std::string>& all, const std::map<std::string, std::string>& env) {
    return RunWithHook(all, env, nullptr, 0);
}

VeskRun RunVeskSignalled(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         const std::function<bool()>& ready, int signo) {
    std::vector<std::string> all{VeskBinary()};
    all.insert(all.end(), args.begin(), args.end());
    return RunWithHook(all, env, &ready, signo);
}

VeskRun RunVeskOnTerminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                          unsigned short columns) {
    VeskRun run;
    std::vector<std::string> all{VeskBinary()};
    all.insert(all.end(), args.begin(), args.end());
    Argv argv(all);
    Argv envp(MergedEnvironment(env));
    int master = -1;
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 40;
    pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        execve(argv.pointers[0], argv.pointers.data(), envp.pointers.data());
        _exit(127);
    }
    // No child was started, so exitCode keeps its -1.
    if (pid < 0) return run;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) {
            ADD_FAILURE() << "vesk did not finish in time";
            kill(pid, SIGKILL);
            break;
        }
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, left) < 0 && errno != EINTR) break;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) run.out.append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR) continue;
        else break;  // EIO once the child side is closed
    }
    close(master);
    run.exitCode = WaitExit(pid);
    return run;
}

// Only stdout is redirected; stdin and stderr stay those of the test process. If the pipe fails,
// both members stay -1, ReadLine returns "" and the destructor has nothing to do.
BackgroundVesk::BackgroundVesk(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env) {
    std::vector<std::string> all{VeskBinary()};
    all.insert(all.end(), args.begin(), args.end());
    Argv argv(all);
    Argv envp(MergedEnvironment(env));
    int outPipe[2];
    if (pipe(outPipe) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        close(outPipe[0]);
        close(outPipe[1]);
        execve(argv.pointers[0], argv.pointers.data(), envp.pointers.data());
        _exit(127);
    }
    close(outPipe[1]);
    pid_ = pid;
    out_ = outPipe[0];
}

BackgroundVesk::~BackgroundVesk() {
    // The guard matters because kill with -1 would signal every process this user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        WaitExit(pid_);
    }
    if (out_ >= 0) close(out_);
}

// One read may bring several lines or part of one, so `buffer_` carries the rest between calls:
// from "a\nb" this returns "a" and keeps "b" until its newline arrives. A line already buffered is
// returned even with a zero timeout. An empty line also gives "", just like a timeout or end of
// file.
std::string BackgroundVesk::ReadLine(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0 || out_ < 0) return "";
        pollfd fd{out_, POLLIN, 0};
        if (poll(&fd, 1, left) <= 0) continue;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return "";
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

// A line that fails to parse is left out of the result, so later entries move up and indexes no
// longer match the lines of the text.
std::vector<nlohmann::json> JsonLines(const std::string& text) {
    std::vector<nlohmann::json> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        try {
            out.push_back(nlohmann::json::parse(line));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not a JSON line: " << line << " (" << e.what() << ")";
        }
    }
    return out;
}

}  // namespace zavik::test
