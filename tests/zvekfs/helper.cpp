// This test program doubles as the untrusted caller: run with ZVEKFS_HELPER
// set (arguments separated by 0x1F) it does one job before main and exits.
// A fresh exec, so it is neither the trusted test process nor registered.
#include <fcntl.h>
#include <sys/mman.h>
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
    const std::string expected = ReadAll(e);
    close(e);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    long rounds = 0, wrong = 0;
    std::string got(expected.size(), '\0');
    while (std::chrono::steady_clock::now() < end) {
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) return 3;
        if (mode == "read") {
            ssize_t n = pread(fd, got.data(), got.size(), 0);
            if (n != static_cast<ssize_t>(got.size()) || got != expected) ++wrong;
        } else {
            int flags = mode == "mmap-shared" ? MAP_SHARED : MAP_PRIVATE;
            void* map = mmap(nullptr, expected.size(), PROT_READ, flags, fd, 0);
            if (map == MAP_FAILED) return 4;
            if (std::memcmp(map, expected.data(), expected.size()) != 0) ++wrong;
            munmap(map, expected.size());
        }
        close(fd);
        ++rounds;
    }
    Print(std::to_string(wrong) + " " + std::to_string(rounds));
    return 0;
}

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
    if (role == "truncate" && args.size() == 2) {
        return truncate(args[1].c_str(), 0) == 0 ? 0 : 100 + errno;
    }
    if (role == "hammer" && args.size() == 5) {
        return Hammer(args[1], args[2], std::atoi(args[3].c_str()), args[4]);
    }
    const std::u16string path = zavik::test::U16(args.size() > 1 ? args[1] : std::string());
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

const int g_helper = RunIfHelper();

}  // namespace
