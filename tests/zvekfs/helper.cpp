// This test program doubles as the untrusted caller: run with ZVEKFS_HELPER
// set (arguments separated by 0x1F) it does one job before main and exits.
// A fresh exec, so it is neither the trusted test process nor registered.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "vesk.h"

namespace {

// Reads to the end of the file or, for a pipe, until the last write end is closed. A signal only
// repeats the read; any other error ends it, and the caller gets what had arrived.
std::string ReadAll(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// Writes straight to descriptor 1, because the helper leaves through _exit, which does not flush
// stdio buffers. The loop carries on after a partial write.
void Print(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(1, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

// Reads `path` again and again for `ms` milliseconds, by read() or through a
// private or shared mapping, and counts the reads that differ from `expected`.
int Hammer(const std::string& path, const std::string& expectedPath, int ms, const std::string& mode) {
    int e = open(expectedPath.c_str(), O_RDONLY);
    if (e < 0) return 2;
    // Taken once before the clock starts, so each round compares with the same bytes.
    const std::string expected = ReadAll(e);
    close(e);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    long rounds = 0, wrong = 0;
    std::string got(expected.size(), '\0');
    while (std::chrono::steady_clock::now() < end) {
        // Opened anew in each round, so each comparison starts from a fresh open and not from a
        // descriptor that was there before.
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) return 3;
        if (mode == "read") {
            ssize_t n = pread(fd, got.data(), got.size(), 0);
            // A short read counts as wrong too, even if the bytes it did return match.
            if (n != static_cast<ssize_t>(got.size()) || got != expected) ++wrong;
        } else {
            // Any mode other than "read" and "mmap-shared" maps privately. The expected file must
            // not be empty here, since mmap refuses a length of 0.
            int flags = mode == "mmap-shared" ? MAP_SHARED : MAP_PRIVATE;
            void* map = mmap(nullptr, expected.size(), PROT_READ, flags, fd, 0);
            if (map == MAP_FAILED) return 4;
            if (std::memcmp(map, expected.data(), expected.size()) != 0) ++wrong;
            munmap(map, expected.size());
        }
        close(fd);
        ++rounds;
    }
    // Prints "wrong rounds", such as "0 812". Differing reads do not change the exit code; 2, 3
    // and 4 mean that an open or the mapping failed.
    Print(std::to_string(wrong) + " " + std::to_string(rounds));
    return 0;
}

// Takes the event number from the first 4 bytes of the payload and a zero-terminated path from
// offset 8. It exits at once, so the "listen" role reports one message and ends.
void VESK_CALL PrintMessage(void* payload) {
    uint32_t event = 0;
    std::memcpy(&event, payload, 4);
    const char* path = static_cast<const char*>(payload) + 8;
    Print(std::to_string(event) + " " + path + "\n");
    _exit(0);
}

// Whether a process reading `path` now gets the stored bytes or plain text.
const char* ViewOf(const std::string& path) {
    static const unsigned char kLabel[8] = {0xBC, 0xD3, 0xC3, 0xDC, 0xCE, 0xC4, 0xBC, 0xFE};
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "error";
    unsigned char head[8] = {};
    ssize_t n = read(fd, head, sizeof head);
    close(fd);
    // A file of fewer than 8 bytes cannot be compared with the label and gets its own answer.
    if (n != 8) return "short";
    return std::memcmp(head, kLabel, 8) == 0 ? "stored" : "plain";
}

// A child that reads `path` when told to, then reports the view it got.
pid_t ReaderChild(const std::string& path, int* goFd, int* resultFd) {
    // One pipe holds the child back until the parent has dealt with its pid, the other brings the
    // answer. Both must exist before fork() so that both sides share them.
    int go[2], result[2];
    if (pipe(go) != 0 || pipe(result) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // Without this the child would hold a write end of its own pipe and never see end of file
        // if the parent died before sending the byte.
        close(go[1]);
        close(result[0]);
        char byte;
        if (read(go[0], &byte, 1) != 1) _exit(1);
        const char* view = ViewOf(path);
        ssize_t ignored = write(result[1], view, std::strlen(view));
        (void)ignored;
        _exit(0);
    }
    close(go[0]);
    // ReadAll in Verdict waits for end of file, which comes only when the child's copy is the last
    // write end left.
    close(result[1]);
    *goFd = go[1];
    *resultFd = result[0];
    return pid;
}

// Lets the waiting child read, collects its answer and reaps it. The waitpid matters to PidReuse:
// a child that has ended keeps its pid until it is reaped.
std::string Verdict(pid_t pid, int goFd, int resultFd) {
    ssize_t ignored = write(goFd, "g", 1);
    (void)ignored;
    close(goFd);
    std::string view = ReadAll(resultFd);
    close(resultFd);
    waitpid(pid, nullptr, 0);
    return view;
}

// In a private pid namespace (as its init, with its own /proc), runs the
// daemon, trusts a reader child, lets it end, makes the next child get the
// same pid, and reports what each of the two read.
int PidReuse(const std::string& binary, const std::string& root, const std::string& folder, const std::string& file,
             const std::string& key) {
    // A new pid namespace applies to children and not to the caller, hence the fork below, whose
    // child becomes pid 1. The new mount namespace keeps the /proc mount away from the rest of the
    // system.
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return 10;
    pid_t init = fork();
    if (init < 0) return 11;
    if (init > 0) {
        int status = 0;
        waitpid(init, &status, 0);
        // Passes the inner exit code on, so codes 13 to 15 still tell which step failed; 12 means
        // a signal ended it.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 12;
    }
    // Mounts are made private first, or the new /proc could spread to the namespace this one was
    // copied from. The fresh proc then shows the pids of the new namespace.
    if (::mount("none", "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        _exit(13);
    }
    const std::string pidFile = root + "/run/zvekfs-pidns.pid";
    pid_t launcher = fork();
    if (launcher == 0) {
        execl(binary.c_str(), binary.c_str(), "--root", root.c_str(), "--mount", folder.c_str(), "--daemon",
              "--pidfile", pidFile.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    // Keys and readers are set up only after the launcher has ended with status 0.
    waitpid(launcher, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(14);
    VeskInsertKey(reinterpret_cast<const uint8_t*>(key.data()), static_cast<uint32_t>(key.size()), 1, 3);
    VeskSetEnMode(1);

    int go = -1, result = -1;
    pid_t first = ReaderChild(file, &go, &result);
    // The child is still waiting for its byte here, so its pid is registered before it opens the
    // file.
    VeskInsertProc(static_cast<uint32_t>(first), 1);
    std::string firstView = Verdict(first, go, result);

    // The next fork gets the pid that the trusted child had.
    int last = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
    // The kernel hands out the pid after the one written: if the first child was 7, writing 6
    // makes the next fork 7. Nothing may fork between this write and the second ReaderChild.
    std::string previous = std::to_string(first - 1);
    if (last < 0 || write(last, previous.data(), previous.size()) != static_cast<ssize_t>(previous.size())) _exit(15);
    close(last);
    pid_t second = ReaderChild(file, &go, &result);
    std::string secondView = Verdict(second, go, result);
    // Prints both views and whether the pid really was the same; without that last word a result
    // from a different pid would look like a valid one.
    Print(firstView + " " + secondView + " " + (second == first ? "same-pid" : "other-pid"));

    int pidFd = open(pidFile.c_str(), O_RDONLY);
    std::string daemonPid = pidFd >= 0 ? ReadAll(pidFd) : std::string();
    if (pidFd >= 0) close(pidFd);
    if (!daemonPid.empty()) kill(std::atoi(daemonPid.c_str()), SIGTERM);
    // Leaving ends every process of the namespace, the daemon included.
    _exit(0);
}

// Exit codes are shared by the roles: 0 for done, 100 + errno for a refused file call (EACCES, 13,
// gives 113), and 99 for an unknown role. A role with the wrong number of arguments falls through
// to the later tests.
int Run(const std::vector<std::string>& args) {
    const std::string& role = args[0];
    if (role == "read" && args.size() == 2) {
        int fd = open(args[1].c_str(), O_RDONLY);
        if (fd < 0) return 100 + errno;
        Print(ReadAll(fd));
        close(fd);
        return 0;
    }
    if (role == "open-write" && args.size() == 2) {
        int fd = open(args[1].c_str(), O_WRONLY);
        if (fd < 0) return 100 + errno;
        close(fd);
        return 0;
    }
    if (role == "create-as" && args.size() == 3) {
        // Another user's new file must be theirs, not the daemon's.
        const uid_t uid = static_cast<uid_t>(std::atoi(args[1].c_str()));
        // The group goes first: once the user id is no longer root, the process may not change its
        // group.
        if (setgid(uid) != 0 || setuid(uid) != 0) return 90;
        int fd = open(args[2].c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) return 100 + errno;
        close(fd);
        return 0;
    }
    if (role == "truncate" && args.size() == 2) {
        return truncate(args[1].c_str(), 0) == 0 ? 0 : 100 + errno;
    }
    if (role == "listen") {
        ZvekGetMessage(PrintMessage);
        return 98;
    }
    if (role == "pid-reuse" && args.size() == 6) {
        return PidReuse(args[1], args[2], args[3], args[4], args[5]);
    }
    if (role == "hammer" && args.size() == 5) {
        return Hammer(args[1], args[2], std::atoi(args[3].c_str()), args[4]);
    }
    const std::u16string path = zavik::test::U16(args.size() > 1 ? args[1] : std::string());
    // The library's result is printed and the exit code stays 0, so a caller must read the output
    // to learn whether the call failed.
    if (role == "encrypt") {
        Print(std::to_string(VeskEncryptFileW(path.c_str(), path.c_str())));
        return 0;
    }
    if (role == "decrypt") {
        Print(std::to_string(VeskDecryptFileW(path.c_str(), path.c_str())));
        return 0;
    }
    if (role == "inspect") {
        EnFileInfo info;
        // Cleared so that `author` prints as an empty string if the library fills nothing in.
        std::memset(&info, 0, sizeof info);
        ResultCode infoResult = VeskGetEnFileInfoW(path.c_str(), &info);
        ResultCode access = VeskFileCanAccessW(path.c_str(), 0);
        uint32_t encrypted = 0;
        ResultCode isResult = VeskIsEncryptFileW(path.c_str(), &encrypted);
        Print(std::to_string(isResult) + " " + std::to_string(encrypted) + " " + std::to_string(infoResult) + " " +
              std::to_string(access) + " " + info.author);
        return 0;
    }
    return 99;
}

// Returns 0 and lets the tests run when the variable is not set. Otherwise "read", 0x1F, "/a"
// becomes two arguments. The list starts with one empty string, so args[0] exists even for an
// empty value, and two separators in a row give an empty argument.
int RunIfHelper() {
    const char* spec = std::getenv("ZVEKFS_HELPER");
    if (spec == nullptr) return 0;
    std::vector<std::string> args(1);
    for (const char* p = spec; *p != 0; ++p) {
        if (*p == '\x1f') {
            args.emplace_back();
        } else {
            args.back() += *p;
        }
    }
    std::fflush(stdout);
    _exit(Run(args));
}

// Exists for its initialiser, which runs before main; in a helper process it never returns, so no
// test starts.
const int g_helper = RunIfHelper();

}  // namespace
