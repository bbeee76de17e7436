// Runs one whole-file operation through the exported interface against an
// in-process reference driver and tray, and prints the time the export took
// and the process's peak memory. Used by run_all.sh.
//
//   filecrypt_run --root DIR --alg 1..4 encrypt|decrypt SOURCE DESTINATION
//   filecrypt_run --root DIR --alg 1..4 encrypt-tree SOURCE_DIR DESTINATION_DIR
//
// The tree form encrypts every regular file below SOURCE_DIR to the same
// relative name below DESTINATION_DIR, one file after the other (folders are
// made before the clock starts); seconds are those of all the calls.
// DIR becomes ZAVIK_ROOT (deployment settings, port and pipe sockets are made
// there). On Windows the settings go to the system folder (with the pipe
// transport of the port), the driver serves \\.\pipe\ZvekPort and the tray
// its pipe; DIR is not used there, and the machine's settings file is
// replaced: run it in a Wine prefix or on a test machine. Paths are ASCII.
// Output: "seconds=<s> maxrss_kib=<k> result=<code>".
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// needs <windows.h> first
#include <psapi.h>
#else
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tray_model.h"
#include "vesk.h"
#include "zvekd_model.h"

namespace {

// Content keys of the bench, one per algorithm (none has a zero byte).
std::vector<uint8_t> BenchKey(uint32_t algorithm) {
    std::string text;
    switch (algorithm) {
    case 1: text = "bench SEAL key 20 b."; break;
    case 2: text = "bench RC4 key 16"; break;
    case 3: text = "bench AES-256 key of 32 bytes..."; break;
    default: text = "bench SM4 key 16"; break;
    }
    return {text.begin(), text.end()};
}

// The exports take wchar16, which is wchar_t on Windows and char16_t elsewhere.
using WideName = std::basic_string<wchar16>;
WideName Utf16(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

// The peak memory of this process in KiB.
long PeakMemoryKib() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
#endif
}

int Usage() {
    std::fprintf(stderr, "usage: filecrypt_run --root DIR --alg 1..4 encrypt|decrypt SOURCE DESTINATION\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    uint32_t algorithm = 0;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (arg == "--alg" && i + 1 < argc) {
            algorithm = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            rest.push_back(arg);
        }
    }
    if (root.empty() || algorithm < 1 || algorithm > 4 || rest.size() != 3 ||
        (rest[0] != "encrypt" && rest[0] != "decrypt" && rest[0] != "encrypt-tree")) {
        return Usage();
    }

    namespace fs = std::filesystem;
#ifdef _WIN32
    char folder[MAX_PATH + 1] = {};
    const UINT n = GetSystemDirectoryA(folder, MAX_PATH + 1);
    const std::string iniPath = std::string(folder, n <= MAX_PATH ? n : 0) + "\\ZavikDeploy.ini";
#else
    const std::string iniPath = root + "/etc/zavik/ZavikDeploy.ini";
    fs::create_directories(root + "/etc/zavik");
    fs::create_directories(root + "/run/zavik/pipe");
    fs::create_directories(root + "/home/.local/share");
#endif
    {
        std::ofstream ini(iniPath);
        ini << "[Deployment]\nAesIv=00112233445566778899AABBCCDDEEFF\n"
               "Sm4Iv=FFEEDDCCBBAA99887766554433221100\nAnsiCodePage=65001\n";
#ifdef _WIN32
        // Wine has no Filter Manager; the driver serves the pipe.
        ini << "PortTransport=pipe\n";
#endif
        // FILE_THREADS: the FileThreads setting to measure with (unset: the
        // machine decides).
        if (const char* threads = std::getenv("FILE_THREADS"); threads != nullptr && *threads != '\0') {
            ini << "FileThreads=" << threads << "\n";
        }
    }
    zavik::zvekd::Options options;
#ifdef _WIN32
    char name[257] = {};
    DWORD size = sizeof name;
    const std::string account = GetUserNameA(name, &size) ? name : "";
    options.socketPath = "\\\\.\\pipe\\ZvekPort";
    options.deployIniPath = iniPath;
#else
    const passwd* pw = getpwuid(geteuid());
    const std::string account = pw != nullptr ? pw->pw_name : "root";
    std::ofstream(root + "/run/zavik/console-user") << account << "\n";
    setenv("ZAVIK_ROOT", root.c_str(), 1);
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/home/.local/share").c_str(), 1);
    unsetenv("ZAVIK_DEBUG_OUTPUT");
    options.socketPath = root + "/run/zavik/ZvekPort";
#endif
    zavik::zvekd::DriverModel driver(options);
    std::string error;
    if (!driver.Start(&error)) {
        std::fprintf(stderr, "filecrypt_run: driver: %s\n", error.c_str());
        return 1;
    }
    driver.AddKey(VESK_KEY_ENCRYPTION, algorithm, BenchKey(algorithm));
    uint8_t user[108] = {};
    account.copy(reinterpret_cast<char*>(user), 100);
    driver.SetUserInfo(user);

    zavik::tray::TrayServer tray;
    tray.SetReply(account + "\r\nx\r\n131072\r\n1\r\ny\r\n1\r\nBench");
    if (!tray.Start(zavik::tray::TraySocketPath(root, account), &error)) {
        std::fprintf(stderr, "filecrypt_run: tray: %s\n", error.c_str());
        return 1;
    }

    std::vector<std::pair<WideName, WideName>> jobs;
    if (rest[0] == "encrypt-tree") {
        for (const auto& entry : fs::recursive_directory_iterator(rest[1])) {
            if (!entry.is_regular_file()) continue;
            const fs::path to = fs::path(rest[2]) / fs::relative(entry.path(), rest[1]);
            fs::create_directories(to.parent_path());
            jobs.emplace_back(Utf16(entry.path().string()), Utf16(to.string()));
        }
    } else {
        jobs.emplace_back(Utf16(rest[1]), Utf16(rest[2]));
    }
    const bool decrypt = rest[0] == "decrypt";
    ResultCode result = VESK_OK;
    auto start = std::chrono::steady_clock::now();
    for (const auto& [source, destination] : jobs) {
        result = decrypt ? VeskDecryptFileW(source.c_str(), destination.c_str())
                         : VeskEncryptFileW(source.c_str(), destination.c_str());
        if (result != VESK_OK) break;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::printf("seconds=%.6f maxrss_kib=%ld result=%u\n", seconds, PeakMemoryKib(), result);
    tray.Stop();
    driver.Stop();
    return result == VESK_OK ? 0 : 1;
}
