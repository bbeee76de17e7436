/*
 * Finds, starts, probes and stops peer processes through fork, signals and /proc. StartPeer forks,
 * writes the pid file and hands the child's pid to RegisterStarted, which fills the table that the
 * signal handler reads. StopOnInterrupt arms that handler, so an interrupted run sends SIGTERM to
 * the peers it started. ProcessAlive and ProcessIsPeer judge a pid by what /proc says about it.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "vesk_common.h"
#include "vesk_process.h"

namespace vesk {

namespace {

// Daemons started by this process, for the signal handler.
volatile sig_atomic_t g_startedCount = 0;
pid_t g_started[8];

// Puts the default action back and raises the signal again, so the process still ends by that
// signal and its parent can see this in the wait status.
void StopStarted(int signo) {
    for (sig_atomic_t i = 0; i < g_startedCount; ++i) kill(g_started[i], SIGTERM);
    signal(signo, SIG_DFL);
    raise(signo);
}

}  // namespace

std::string ExecutableFolder() {
    char buf[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string exe(buf, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

std::string ExecutableName(const std::string& name) { return name; }

bool IsExecutableFile(const std::string& path) {
    return !path.empty() && StatPath(path).regular && access(path.c_str(), X_OK) == 0;
}

bool ProcessAlive(ProcessId id) {
    if (id <= 0 || id > INT_MAX) return false;
    pid_t pid = static_cast<pid_t>(id);
    int status = 0;
    waitpid(pid, &status, WNOHANG);  // reaps our own children; harmless otherwise
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    std::string stat;
    if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", stat)) return false;
    // The command name stands in parentheses and may itself hold a ')' or blanks, so the last one
    // counts: in "12 (a) b) Z 1" the state letter is two characters after it. Z is a zombie, which
    // counts as dead.
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

bool ProcessIsPeer(ProcessId pid, const std::vector<std::string>& names, const std::string& root, const std::string&) {
    std::string cmdline;
    if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline", cmdline)) return false;
    std::vector<std::string> argv;
    size_t start = 0;
    for (size_t i = 0; i <= cmdline.size(); ++i) {
        // Arguments end in a NUL byte; the extra round at the end also takes a last one without
        // it.
        if (i == cmdline.size() || cmdline[i] == '\0') {
            if (i > start) argv.push_back(cmdline.substr(start, i - start));
            start = i + 1;
        }
    }
    if (argv.empty()) return false;
    std::string exe = argv[0].substr(argv[0].rfind('/') + 1);
    bool named = false;
    for (const auto& name : names) named |= exe == name;
    if (!named) return false;
    for (size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == "--root" && argv[i + 1] == root) return true;
    return false;
}

// Starts the peer detached from our terminal and our output pipes (a test
// reading vesk's output must see end of file when vesk exits).
ProcessId StartPeer(const std::string& exe, const std::vector<std::string>& args, const std::string& pidFile,
                    const std::string& logFile, std::string& error) {
    std::vector<std::string> all{exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        error = std::strerror(errno);
        return 0;
    }
    if (pid == 0) {
        setsid();
        int in = open("/dev/null", O_RDONLY);
        int out = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in >= 0) dup2(in, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        signal(SIGPIPE, SIG_DFL);
        execv(exe.c_str(), argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be written twice.
        _exit(127);
    }
    RegisterStarted(pid);
    if (!WritePlain(pidFile, std::to_string(pid) + "\n")) Out().Error("dev up: cannot write " + pidFile);
    return pid;
}

void StopProcess(ProcessId pid, bool force) {
    // kill would take zero or a negative number for a process group.
    if (pid > 0 && pid <= INT_MAX) kill(static_cast<pid_t>(pid), force ? SIGKILL : SIGTERM);
}

void RegisterStarted(ProcessId pid) {
    if (g_startedCount < 8) {
        // The slot is filled before the count grows, because the handler reads every slot below
        // the count.
        g_started[g_startedCount] = static_cast<pid_t>(pid);
        g_startedCount = g_startedCount + 1;
    }
}

void StopOnInterrupt(bool armed) {
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(signo, armed ? StopStarted : SIG_DFL);
}

}  // namespace vesk
