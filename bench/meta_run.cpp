// Per-file cost of header inspection and of the access decision, through the
// exported interface against an in-process reference driver and tray, each
// paired in the same round with the bare work it cannot avoid:
//   header info  against open + pread 4096 + close of the same files;
//   access       against one bare tray exchange plus one bare driver request
//                (the two round trips a decision needs), made by hand on the
//                same sockets.
//
//   meta_run --root DIR [--files N] [--rounds R] [--only ROW] [--vesk PATH [--jobs J]]
//
// With --vesk, the commands of the tool are timed too, whole runs over the
// N files against the same stack divided by N (start-up included): info,
// inventory and verify against the bare read loop, access against the bare
// round trips; each with one worker and with J (default 8).
//
// DIR becomes ZAVIK_ROOT and holds the N files (default 10000). Every round
// times each row over all N files; medians over R rounds (default 5) and the
// median of the per-round ratios are printed, one row per line:
//   row=<name> us_per_file=<median> ratio=<median ratio> base=<baseline row>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tray_model.h"
#include "vesk.h"
#include "zvekd_model.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::u16string Utf16(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int ConnectUnix(const std::string& path, int type) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The tray exchange with nothing around it: connect, read to the end.
bool BareTray(const std::string& path) {
    const int fd = ConnectUnix(path, SOCK_STREAM);
    if (fd < 0) return false;
    char buffer[1024];
    size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(fd);
    return got > 0;
}

void Put32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }

// One driver request with nothing around it: connect frame, the key lookup
// by check value (code 13) with the 1040-byte reply, close.
bool BareDriver(const std::string& path, uint32_t checkValue) {
    const int fd = ConnectUnix(path, SOCK_SEQPACKET);
    if (fd < 0) return false;
    uint8_t frame[16];
    Put32(frame, 0x4B56585A);
    Put32(frame + 4, 0);
    int32_t status = -1;
    bool ok = ::send(fd, frame, 8, 0) == 8 && ::recv(fd, &status, sizeof status, 0) == 4 && status == 0;
    if (ok) {
        Put32(frame, 1);
        Put32(frame + 4, 1040);
        Put32(frame + 8, 13);
        Put32(frame + 12, checkValue);
        static uint8_t reply[8 + 1040];
        ok = ::send(fd, frame, 16, 0) == 16 && ::recv(fd, reply, sizeof reply, 0) >= 8;
    }
    ::close(fd);
    return ok;
}

int Usage() {
    std::fprintf(stderr, "usage: meta_run --root DIR [--files N] [--rounds R] [--only ROW] [--vesk PATH [--jobs J]]\n");
    return 2;
}

// Runs a program to its end with stdout and stderr on /dev/null; true when
// it exits with `want`.
bool RunQuiet(const std::vector<std::string>& argv, int want) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == want;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    size_t files = 10000;
    int rounds = 5;
    std::string only;  // one row alone (with its baseline), for profiling
    std::string vesk;  // the tool, when its commands are timed too
    int jobs = 8;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (arg == "--files" && i + 1 < argc) {
            files = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (arg == "--vesk" && i + 1 < argc) {
            vesk = argv[++i];
        } else if (arg == "--jobs" && i + 1 < argc) {
            jobs = std::atoi(argv[++i]);
        } else {
            return Usage();
        }
    }
    if (root.empty() || files == 0 || rounds < 1 || jobs < 1) return Usage();

    fs::create_directories(root + "/etc/zavik");
    fs::create_directories(root + "/run/zavik/pipe");
    fs::create_directories(root + "/home/.local/share");
    // One folder per count, so that a folder walk sees exactly the N files.
    const std::string fileDir = root + "/files-" + std::to_string(files);
    fs::create_directories(fileDir);
    // Written only when it differs: a deployment's settings file is old, and
    // the library rereads one changed in the last seconds at every call.
    const std::string settingsPath = root + "/etc/zavik/ZavikDeploy.ini";
    const std::string settings =
        "[Deployment]\nAesIv=00112233445566778899AABBCCDDEEFF\n"
        "Sm4Iv=FFEEDDCCBBAA99887766554433221100\nAnsiCodePage=65001\n";
    std::string present;
    {
        std::ifstream in(settingsPath, std::ios::binary);
        present.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (present != settings) std::ofstream(settingsPath, std::ios::binary) << settings;
    const passwd* pw = getpwuid(geteuid());
    const std::string account = pw != nullptr ? pw->pw_name : "root";
    std::ofstream(root + "/run/zavik/console-user") << account << "\n";
    setenv("ZAVIK_ROOT", root.c_str(), 1);
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/home/.local/share").c_str(), 1);
    unsetenv("ZAVIK_DEBUG_OUTPUT");

    zavik::zvekd::Options options;
    options.socketPath = root + "/run/zavik/ZvekPort";
    zavik::zvekd::DriverModel driver(options);
    std::string error;
    if (!driver.Start(&error)) {
        std::fprintf(stderr, "meta_run: driver: %s\n", error.c_str());
        return 1;
    }
    const std::string keyText = "bench AES-256 key of 32 bytes...";
    const std::vector<uint8_t> key(keyText.begin(), keyText.end());
    driver.AddKey(VESK_KEY_ENCRYPTION, 3, key);
    uint8_t user[108] = {};
    account.copy(reinterpret_cast<char*>(user), 100);
    driver.SetUserInfo(user);
    zavik::tray::TrayServer tray;
    tray.SetReply(account + "\r\nx\r\n131072\r\n1\r\ny\r\n1\r\nBench");
    const std::string trayPath = zavik::tray::TraySocketPath(root, account);
    if (!tray.Start(trayPath, &error)) {
        std::fprintf(stderr, "meta_run: tray: %s\n", error.c_str());
        return 1;
    }

    // One encrypted file through the export, copied N times.
    const std::string plain = root + "/plain.txt", sample = root + "/sample.enc";
    std::ofstream(plain) << std::string(1000, 'p');
    fs::remove(sample);
    if (VeskEncryptFileW(reinterpret_cast<const wchar16*>(Utf16(plain).c_str()),
                         reinterpret_cast<const wchar16*>(Utf16(sample).c_str())) != VESK_OK) {
        std::fprintf(stderr, "meta_run: could not make the sample file\n");
        return 1;
    }
    EnFileInfoEx sampleInfo{};
    VeskGetEnFileInfoExW(reinterpret_cast<const wchar16*>(Utf16(sample).c_str()), &sampleInfo);
    const uint32_t checkValue = sampleInfo.info.keyCheckValue;
    std::vector<std::string> names;
    std::vector<std::u16string> wide;
    for (size_t i = 0; i < files; ++i) {
        names.push_back(fileDir + "/doc" + std::to_string(i) + ".enc");
        wide.push_back(Utf16(names.back()));
        if (!fs::exists(names.back())) fs::copy_file(sample, names.back());
    }
    auto W = [&](size_t i) { return reinterpret_cast<const wchar16*>(wide[i].c_str()); };

    struct Row {
        const char* name;
        const char* base;
        std::function<bool(size_t)> once;
    };
    static uint8_t block[4096];
    const std::string portPath = options.socketPath;
    std::vector<Row> rows = {
        {"bare_open_pread_close", nullptr,
         [&](size_t i) {
             const int fd = ::open(names[i].c_str(), O_RDONLY | O_CLOEXEC);
             if (fd < 0) return false;
             const bool ok = ::pread(fd, block, sizeof block, 0) == ssize_t(sizeof block);
             ::close(fd);
             return ok;
         }},
        {"VeskIsEncryptFileExW", "bare_open_pread_close",
         [&](size_t i) {
             uint32_t encrypted = 0;
             return VeskIsEncryptFileExW(W(i), &encrypted) == VESK_OK && encrypted == 1;
         }},
        {"VeskGetEnFileInfoExW", "bare_open_pread_close",
         [&](size_t i) {
             EnFileInfoEx info;
             return VeskGetEnFileInfoExW(W(i), &info) == VESK_OK;
         }},
        // The A form converts the path, and with it reads the settings.
        {"VeskGetEnFileInfoExA", "bare_open_pread_close",
         [&](size_t i) {
             EnFileInfoEx info;
             return VeskGetEnFileInfoExA(names[i].c_str(), &info) == VESK_OK;
         }},
        {"bare_tray_and_driver", nullptr,
         [&](size_t) { return BareTray(trayPath) && BareDriver(portPath, checkValue); }},
        {"VeskFileCanAccessW", "bare_tray_and_driver",
         [&](size_t i) { return VeskFileCanAccessW(W(i), 0) == VESK_OK; }},
    };
    // A tool row runs once per round over every file; its `once` is called
    // for file 0 only and does the whole run.
    std::vector<std::string> toolRowNames;
    std::map<std::string, bool> wholeRun;
    if (!vesk.empty()) {
        const std::string folder = root + "/files-" + std::to_string(files);
        for (int j : {1, jobs}) {
            const std::string js = std::to_string(j);
            struct Tool {
                const char* command;
                const char* base;
                int want;
            };
            for (const Tool& t : {Tool{"info", "bare_open_pread_close", 0}, Tool{"inventory", "bare_open_pread_close", 0},
                                  Tool{"verify", "bare_open_pread_close", 0}, Tool{"access", "bare_tray_and_driver", 0}}) {
                toolRowNames.push_back(std::string("vesk_") + t.command + "_j" + js);
                std::vector<std::string> argv = {vesk, "-q", t.command, "-j", js};
                if (std::string(t.command) == "info") argv.push_back("-r");
                if (std::string(t.command) == "access") argv.insert(argv.end(), names.begin(), names.end());
                else argv.push_back(folder);
                const int want = t.want;
                wholeRun[toolRowNames.back()] = true;
                rows.push_back({nullptr, t.base, [argv, want](size_t) { return RunQuiet(argv, want); }});
            }
        }
        size_t k = 0;
        for (Row& row : rows)
            if (row.name == nullptr) row.name = toolRowNames[k++].c_str();
    }

    std::map<std::string, std::vector<double>> perFile, ratios;
    for (int round = 0; round < rounds; ++round) {
        std::map<std::string, double> now;
        for (const Row& row : rows) {
            if (!only.empty() && only != row.name && (row.base == nullptr || only != row.base) &&
                !std::any_of(rows.begin(), rows.end(), [&](const Row& r) {
                    return only == r.name && r.base != nullptr && std::string(r.base) == row.name;
                })) {
                continue;
            }
            const auto start = std::chrono::steady_clock::now();
            const size_t calls = wholeRun.count(row.name) ? 1 : files;
            for (size_t i = 0; i < calls; ++i) {
                if (!row.once(i)) {
                    std::fprintf(stderr, "meta_run: %s failed on file %zu\n", row.name, i);
                    return 1;
                }
            }
            const double us =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                double(files);
            now[row.name] = us;
            perFile[row.name].push_back(us);
            if (row.base != nullptr) ratios[row.name].push_back(us / now[row.base]);
        }
    }
    for (const Row& row : rows) {
        if (perFile[row.name].empty()) continue;
        std::printf("row=%s us_per_file=%.2f ratio=%.2f base=%s\n", row.name, Median(perFile[row.name]),
                    row.base ? Median(ratios[row.name]) : 1.0, row.base ? row.base : "-");
    }
    tray.Stop();
    driver.Stop();
    return 0;
}
