// Throughput of the file-system driver beside the same work on the folder
// without the mount (and beside gocryptfs when installed), paired in one run:
// every round runs each variant once, in the same order, and the table shows
// medians and the median of the per-round ratios to native.
//
//   zvekfs_run [--dir WORK] [--size MIB] [--runs N] [--files N]
//
// Needs root (it mounts, in a private mount namespace of its own). WORK
// (default /work/tmp/zvekfs-bench) must be on the disk being measured.
// Writes and reads are dd processes; a trusted one is registered with the
// driver before it starts (it waits on a pipe, then execs dd).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vesk.h"

#ifndef ZVEKFS_BINARY
#define ZVEKFS_BINARY ""
#endif

namespace {

namespace fs = std::filesystem;

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs argv; when `trusted`, the child is registered with the driver before
// it execs. Returns the wall time in seconds, or -1.
double Timed(const std::vector<std::string>& args, bool trusted) {
    int hold[2];
    if (pipe(hold) != 0) return -1;
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(hold[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        char byte;
        if (read(hold[0], &byte, 1) != 1) _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(hold[0]);
    if (trusted) VeskInsertProc(static_cast<uint32_t>(pid), 1);
    double start = Now();
    ssize_t ignored = write(hold[1], "g", 1);
    (void)ignored;
    close(hold[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    double took = Now() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

struct Key {
    const char* name;
    uint32_t algorithm;
    std::string bytes;
};

// Time for `count` calls of `op(i)`.
double Loop(int count, const std::function<void(int)>& op) {
    double start = Now();
    for (int i = 0; i < count; ++i) op(i);
    return Now() - start;
}

}  // namespace

// Ends the driver (by its pid file) and gocryptfs however the run ends.
struct Cleanup {
    std::string pidFile, gocryptfsMount;
    ~Cleanup() {
        if (!gocryptfsMount.empty()) Run("fusermount3 -u " + gocryptfsMount + " 2>/dev/null");
        std::ifstream pid(pidFile);
        int daemon = 0;
        pid >> daemon;
        if (daemon > 0) kill(daemon, SIGTERM);
    }
};

int Bench(int argc, char** argv) {
    std::string work = "/work/tmp/zvekfs-bench";
    int sizeMiB = 1024, runs = 5, files = 10000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--dir") work = argv[i + 1];
        else if (a == "--size") sizeMiB = std::atoi(argv[i + 1]);
        else if (a == "--runs") runs = std::atoi(argv[i + 1]);
        else if (a == "--files") files = std::atoi(argv[i + 1]);
    }
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "zvekfs_run: needs root (a private mount namespace and a FUSE mount)\n");
        return 1;
    }
    fs::remove_all(work);
    const std::string root = work + "/root", mnt = work + "/protected", native = work + "/native";
    for (const std::string& d : {root + "/etc/zavik", root + "/run/zavik/pipe", mnt, native, work + "/gc-cipher",
                                 work + "/gc-plain"}) {
        fs::create_directories(d);
    }
    WriteText(root + "/etc/zavik/ZavikDeploy.ini",
              "[Deployment]\nAesIv=000102030405060708090A0B0C0D0E0F\nSm4Iv=0F0E0D0C0B0A09080706050403020100\n"
              "ConfigKey=BenchConfigKey-0123456789abcdefgh\nPrivRangeKey=Zk7#q2\nListenerContext=0x5A564B31\n");
    setenv("ZAVIK_ROOT", root.c_str(), 1);
    const std::string pidFile = root + "/run/zvekfs.pid";
    Cleanup cleanup{pidFile, {}};
    if (!Run(std::string(ZVEKFS_BINARY) + " --root " + root + " --mount " + mnt + " --daemon --pidfile " + pidFile +
             " 2>" + work + "/zvekfs.log")) {
        std::fprintf(stderr, "zvekfs_run: the driver did not start (see %s/zvekfs.log)\n", work.c_str());
        return 1;
    }
    const std::vector<Key> keys = {{"AES", 3, "aes-128 key 16 b"}, {"RC4", 2, "rc4 content key."},
                                   {"SM4", 4, "sm4 content key."}, {"SEAL", 1, "SEAL-key-20-bytes-!!"}};
    UserInfo user{};
    std::strcpy(user.accountName, "bench");
    VeskInsertUserInfo(&user);
    VeskSetEnMode(1);
    // One encrypted (empty) file per algorithm: dd's O_TRUNC keeps the header.
    for (const Key& k : keys) {
        VeskInsertKey(reinterpret_cast<const uint8_t*>(k.bytes.data()), static_cast<uint32_t>(k.bytes.size()), 1,
                      k.algorithm);
        const std::string path = mnt + "/enc-" + k.name;
        WriteText(path, "");
        std::u16string wide(path.begin(), path.end());
        if (VeskEncryptFileW(wide.c_str(), wide.c_str()) != 0) {
            std::fprintf(stderr, "zvekfs_run: cannot encrypt %s\n", path.c_str());
            return 1;
        }
    }
    const bool gocryptfs = Run("command -v gocryptfs >/dev/null") &&
                           Run("gocryptfs -q -init -extpass 'echo bench' " + work + "/gc-cipher >/dev/null 2>&1") &&
                           Run("gocryptfs -q -extpass 'echo bench' " + work + "/gc-cipher " + work + "/gc-plain 2>/dev/null");

    if (gocryptfs) cleanup.gocryptfsMount = work + "/gc-plain";
    const std::string count = "count=" + std::to_string(sizeMiB);
    auto ddWrite = [&](const std::string& to) {
        return std::vector<std::string>{"dd", "if=/dev/zero", "of=" + to, "bs=1M", count, "conv=fsync"};
    };
    auto ddRead = [&](const std::string& from) {
        return std::vector<std::string>{"dd", "if=" + from, "of=/dev/null", "bs=1M"};
    };
    struct Variant {
        std::string name;
        std::vector<std::string> args;
        bool trusted;
        std::string base;  // ratio against this variant
    };
    std::vector<Variant> variants = {{"write+fsync native", ddWrite(native + "/f"), false, ""}};
    for (const Key& k : keys) {
        variants.push_back({std::string("write+fsync trusted ") + k.name, ddWrite(mnt + "/enc-" + k.name), true,
                            "write+fsync native"});
    }
    if (gocryptfs) variants.push_back({"write+fsync gocryptfs", ddWrite(work + "/gc-plain/f"), false, "write+fsync native"});
    variants.push_back({"warm read native", ddRead(native + "/f"), false, ""});
    variants.push_back({"warm read trusted AES", ddRead(mnt + "/enc-AES"), true, "warm read native"});
    variants.push_back({"warm read untrusted (stored)", ddRead(mnt + "/enc-AES"), false, "warm read native"});
    if (gocryptfs) variants.push_back({"warm read gocryptfs", ddRead(work + "/gc-plain/f"), false, "warm read native"});

    std::map<std::string, std::vector<double>> times, ratios;
    for (int round = 0; round < runs; ++round) {
        std::map<std::string, double> now;
        for (const Variant& v : variants) {
            // Warm the pages: the second pass through FUSE is the first fully cached one.
            if (v.name.find("read") != std::string::npos) {
                Timed(v.args, v.trusted);
                Timed(v.args, v.trusted);
            }
            double t = Timed(v.args, v.trusted);
            now[v.name] = t;
            times[v.name].push_back(t);
        }
        for (const Variant& v : variants) {
            if (!v.base.empty() && now[v.name] > 0) ratios[v.name].push_back(now[v.base] / now[v.name]);
        }
    }
    const double mb = sizeMiB * 1048576.0 / 1e6;
    std::printf("%d MiB, %d rounds, medians\n%-32s %10s %10s\n", sizeMiB, runs, "", "MB/s", "x native");
    for (const Variant& v : variants) {
        double t = Median(times[v.name]);
        std::printf("%-32s %10.0f %10s\n", v.name.c_str(), t > 0 ? mb / t : 0.0,
                    v.base.empty() ? "" : std::to_string(Median(ratios[v.name])).substr(0, 5).c_str());
    }
    if (gocryptfs) {
        std::vector<double> vs;
        for (size_t i = 0; i < times["write+fsync gocryptfs"].size(); ++i) {
            vs.push_back(times["write+fsync gocryptfs"][i] / times["write+fsync trusted AES"][i]);
        }
        std::printf("%-32s %10s %10.3f\n", "trusted AES write / gocryptfs", "", Median(vs));
    }

    // Metadata: stat of one file and creates of 4 KiB files, by this
    // (untrusted) process, through the mount and beside it.
    const std::string block(4096, 'x');
    std::map<std::string, std::vector<double>> meta;
    for (int round = 0; round < runs; ++round) {
        for (const std::string& folder : {native, mnt}) {
            const std::string tag = folder == mnt ? "mount" : "native";
            const std::string dir = folder + "/many" + std::to_string(round);
            fs::create_directories(dir);
            meta["create " + tag].push_back(Loop(files, [&](int i) {
                int fd = open((dir + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ssize_t ignored = write(fd, block.data(), block.size());
                (void)ignored;
                close(fd);
            }));
            const std::string one = dir + "/f0";
            meta["stat " + tag].push_back(Loop(files, [&](int) {
                struct stat st;
                stat(one.c_str(), &st);
            }));
            // The driver keeps a descriptor per inode the kernel holds: let go.
            fs::remove_all(dir);
        }
    }
    std::printf("\n%d calls, medians       %12s %10s\n", files, "calls/s", "x native");
    for (const char* what : {"stat", "create"}) {
        double n = Median(meta[std::string(what) + " native"]), m = Median(meta[std::string(what) + " mount"]);
        std::printf("%-32s %12.0f\n%-32s %12.0f %10.3f\n", (std::string(what) + " native").c_str(), files / n,
                    (std::string(what) + " mount").c_str(), files / m, n / m);
    }

    return 0;
}

int main(int argc, char** argv) {
    try {
        return Bench(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zvekfs_run: %s\n", e.what());
        return 1;
    }
}
