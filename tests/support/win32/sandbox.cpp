// The sandbox on Windows. Machine-wide locations cannot be relocated there,
// so the machine is the Wine prefix the test run made for itself:
// ZavikDeploy.ini goes into the real system folder (the 32-bit one for a
// 32-bit program), per-test folders below a fresh folder in the temporary
// folder, and the debug-output channel is captured in process by a vectored
// exception handler, the way a debugger receives it.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>

#include "support/sandbox.h"

namespace fs = std::filesystem;

namespace zavik::test {
namespace {

// OutputDebugStringA and OutputDebugStringW raise these for a debugger.
constexpr DWORD kDebugPrintAnsi = 0x40010006;
constexpr DWORD kDebugPrintWide = 0x4001000A;

std::mutex& DebugMutex() {
    static std::mutex mutex;
    return mutex;
}
std::string& DebugText() {
    static std::string text;
    return text;
}

LONG CALLBACK CaptureDebugOutput(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (record->NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
    std::string text;
    if (record->ExceptionCode == kDebugPrintAnsi) {
        const auto* chars = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
        size_t length = static_cast<size_t>(record->ExceptionInformation[0]);
        if (chars != nullptr) text.assign(chars, strnlen(chars, length));
    } else if (record->ExceptionCode == kDebugPrintWide) {
        // The channel carries ANSI text, as a debugger shows it.
        const auto* wide = reinterpret_cast<const wchar_t*>(record->ExceptionInformation[1]);
        size_t length = static_cast<size_t>(record->ExceptionInformation[0]);
        if (wide != nullptr) {
            int units = static_cast<int>(wcsnlen(wide, length));
            int bytes = WideCharToMultiByte(CP_ACP, 0, wide, units, nullptr, 0, nullptr, nullptr);
            text.assign(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
            if (bytes > 0) WideCharToMultiByte(CP_ACP, 0, wide, units, text.data(), bytes, nullptr, nullptr);
        }
    } else {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    std::lock_guard<std::mutex> lock(DebugMutex());
    DebugText() += text;
    // Handled: the caller returns as if a debugger had taken the text.
    return EXCEPTION_CONTINUE_EXECUTION;
}

std::string SystemFolder() {
    char buffer[MAX_PATH + 1] = {};
    UINT n = GetSystemDirectoryA(buffer, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) throw std::runtime_error("GetSystemDirectory failed");
    return std::string(buffer, n);
}

// Replaces the file in one rename, so that another test program reading it
// never sees it half written; unchanged content is not rewritten at all.
void ReplaceFile(const std::string& path, const std::string& bytes) {
    if (FileExists(path)) {
        try {
            if (ReadFile(path) == bytes) return;
        } catch (const std::exception&) {
        }
    }
    std::string temp = path + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
    WriteFile(temp, bytes);
    if (!MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileA(temp.c_str());
        throw std::runtime_error("cannot replace " + path);
    }
}

}  // namespace

const char* Sandbox::kDefaultDeployIni =
    "[Deployment]\n"
    "AesIv=000102030405060708090A0B0C0D0E0F\n"
    "Sm4Iv=0F0E0D0C0B0A09080706050403020100\n"
    "ConfigKey=TestConfigKey-0123456789abcdefgh\n"
    "PrivRangeKey=Zk7#q2\n"
    "ListenerContext=0x5A564B31\n"
    "AnsiCodePage=65001\n"
    // Wine's Filter Manager is a stub: the tests' driver serves the pipe.
    "PortTransport=pipe\n";

Sandbox& Sandbox::Get() {
    static Sandbox sandbox;
    return sandbox;
}

Sandbox::Sandbox() {
    std::random_device random;
    std::string base = fs::temp_directory_path().string();
    for (int attempt = 0;; ++attempt) {
        std::string candidate =
            base + "zavik-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(random() % 1000000);
        if (CreateDirectoryA(candidate.c_str(), nullptr)) {
            root_ = candidate;
            break;
        }
        if (attempt > 100) throw std::runtime_error("cannot make the sandbox folder");
    }
    std::replace(root_.begin(), root_.end(), '\\', '/');
    owner_ = static_cast<int>(GetCurrentProcessId());
    fs::create_directories(root_ + "/work");
    AddVectoredExceptionHandler(1, CaptureDebugOutput);
    DefaultDeploy();
}

Sandbox::~Sandbox() {
    if (static_cast<int>(GetCurrentProcessId()) != owner_ || getenv("ZAVIK_KEEP_SANDBOX") != nullptr) return;
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::string Sandbox::Path(const std::string& relative) const { return root_ + "/" + relative; }

std::string Sandbox::TestDir() {
    std::string name = "t" + std::to_string(++testCounter_);
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        name = std::string(info->test_suite_name()) + "." + info->name() + "." + name;
        std::replace(name.begin(), name.end(), '/', '_');
    }
    std::string dir = root_ + "/work/" + name;
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    return dir;
}

std::string Sandbox::ReadDebugOutput() const {
    std::lock_guard<std::mutex> lock(DebugMutex());
    return DebugText();
}

void Sandbox::ClearDebugOutput() const {
    std::lock_guard<std::mutex> lock(DebugMutex());
    DebugText().clear();
}

std::string Sandbox::ErrorLogPath() const {
    char exe[MAX_PATH + 1] = {};
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string name = fs::path(exe).filename().string();
    char data[MAX_PATH + 1] = {};
    GetEnvironmentVariableA("ProgramData", data, MAX_PATH);
    return std::string(data) + "/zavik/log/" + name + "/error.log";
}

void Sandbox::WriteDeploySettings(const std::string& iniText) const {
    ReplaceFile(SystemFolder() + "\\ZavikDeploy.ini", iniText);
}

void Sandbox::DefaultDeploy() const { WriteDeploySettings(kDefaultDeployIni); }

// The console user is whoever owns the taskbar (or the console session):
// under Wine always the account running the tests.
void Sandbox::SetConsoleUser(const std::string& account) const {
    if (account != CurrentAccount()) GTEST_SKIP() << "the console user cannot be changed on Windows";
}

std::string Sandbox::CurrentAccount() {
    wchar_t name[257] = {};
    DWORD size = 257;
    if (!GetUserNameW(name, &size)) return {};
    return Utf8(std::u16string(reinterpret_cast<const char16_t*>(name)));
}

}  // namespace zavik::test
