/*
 * Locates the zvekfs executable, collects the folders it is to be mounted over, and shows on a
 * mounted folder what two readers of one file get. Folders given with --fs land in one
 * process-wide list, which the code that starts the daemons reads later. The demonstration writes
 * a text, has it encrypted in place, then runs cat twice through a helper that can hold the child
 * before exec, so that one of the two runs is registered with the driver first.
 */
#include "vesk_devfs.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "vesk_common.h"

#ifndef ZAVIK_PEER_ZVEKFS
#define ZAVIK_PEER_ZVEKFS ""
#endif

namespace vesk {
namespace {

std::string ExeFolder() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string exe(buf, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

bool Executable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

std::string AbsolutePath(const std::string& path) {
    // With a null buffer realpath() allocates the result, which is freed here. A path that cannot
    // be resolved, such as a missing folder, comes back as it was given.
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return path;
    std::string out = real;
    std::free(real);
    return out;
}

// Runs `argv` with stdout into a string; `beforeExec` may hold the child
// until the parent is ready (it receives the child's pid first).
std::string Capture(const std::vector<std::string>& args, const std::function<void(pid_t)>& whileHeld) {
    int out[2], hold[2];
    if (pipe(out) != 0 || pipe(hold) != 0) return {};
    std::vector<std::string> copy = args;
    // argv points into the strings of copy, so copy must stay unchanged from here until execv.
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        close(hold[1]);
        dup2(out[1], 1);
        char byte;
        // The pid is registered before the program runs: exec keeps it.
        if (read(hold[0], &byte, 1) != 1) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent gives up its write end; otherwise the read loop below would wait for an end of
    // file that cannot come.
    close(out[1]);
    close(hold[0]);
    if (pid > 0 && whileHeld) whileHeld(pid);
    ssize_t ignored = write(hold[1], "g", 1);
    (void)ignored;
    close(hold[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    // Reaped after the output is drained: waiting first could hang on a child blocked in a full
    // pipe.
    if (pid > 0) waitpid(pid, nullptr, 0);
    return text;
}

std::string Printable(const std::string& bytes, size_t count) {
    std::string out;
    // count limits the input bytes, not the output: one byte such as 0x0A grows to the four
    // characters \x0A.
    for (size_t i = 0; i < bytes.size() && i < count; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace

std::vector<std::string>& DevFsMounts() {
    static std::vector<std::string> mounts;
    return mounts;
}

std::string FindFsDriver() {
    std::vector<std::string> candidates;
    if (const char* dir = std::getenv("ZAVIK_PEER_DIR"); dir && *dir)
        candidates.push_back(std::string(dir) + "/zvekfs");
    const std::string exeDir = ExeFolder();
    candidates.push_back(exeDir + "/zvekfs");
    candidates.push_back(exeDir + "/../libexec/zavik/zvekfs");
    candidates.push_back(ZAVIK_PEER_ZVEKFS);
    candidates.push_back(exeDir + "/../zvekfs/zvekfs");
    for (const auto& c : candidates) {
        if (Executable(c)) return c;
    }
    return {};
}

void AddDevFsOption(CLI::App* up) {
    up->add_option_function<std::vector<std::string>>(
          "--fs",
          [](const std::vector<std::string>& folders) {
              for (const auto& f : folders) DevFsMounts().push_back(AbsolutePath(f));
          },
          "Run the file-system driver (zvekfs, needs root) instead of the reference driver, mounted over PATH")
        ->type_name("PATH");
}

bool CanMountFs() {
    if (geteuid() != 0 || FindFsDriver().empty()) return false;
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool IsMountPoint(const std::string& folder) {
    // The fifth field of a mountinfo line is the mount point. It is compared as text, so folder
    // has to be absolute and without a trailing slash: /mnt/a/ does not match /mnt/a.
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        fields >> id >> parent >> devno >> root >> point;
        if (point == folder) return true;
    }
    return false;
}

void DemoTwoViews(const std::string& folder, const std::function<void(const std::string&)>& step,
                  const std::function<void(bool, const std::string&)>& check) {
    const std::string text = "Board minutes: merger talks on Friday.\n";
    const std::string file = folder + "/minutes.txt";
    step("transparent view through the file-system driver (" + folder + ")");
    bool written = WritePlain(file, text);
    std::u16string wide = U16(file);
    // vesk is not a trusted process: it writes the stored bytes.
    check(written && VESK_CALL_EXPORT(VeskEncryptFileW, wide.c_str(), wide.c_str()) == 0,
          "minutes.txt encrypted in place under the mount");
    const std::string untrusted = Capture({"/bin/cat", file}, nullptr);
    Out().Line("  untrusted cat: " + Printable(untrusted, 18) + " ... (" + std::to_string(untrusted.size()) +
               " bytes: header and ciphertext)");
    // The text has 39 bytes, so 4135 are expected here. The size test also guards compare(), which
    // throws when the start position 8 lies beyond the end of a short result.
    check(untrusted.size() == text.size() + 4096 && untrusted.compare(8, 10, ", security") == 0,
          "an untrusted cat reads the header");
    const std::string trusted = Capture(
        {"/bin/cat", file}, [](pid_t pid) { VESK_CALL_EXPORT(VeskInsertProc, static_cast<uint32_t>(pid), 1u); });
    Out().Line("  trusted cat:   " + Printable(trusted, 60));
    check(trusted == text, "a trusted cat reads the plain text");
}

}  // namespace vesk
