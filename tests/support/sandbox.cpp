#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace zavik::test {

const char* Sandbox::kDefaultDeployIni =
    "[Deployment]\n"
    "AesIv=000102030405060708090A0B0C0D0E0F\n"
    "Sm4Iv=0F0E0D0C0B0A09080706050403020100\n"
    "ConfigKey=TestConfigKey-0123456789abcdefgh\n"
    "PrivRangeKey=Zk7#q2\n"
    "ListenerContext=0x5A564B31\n"
    "AnsiCodePage=65001\n";

Sandbox& Sandbox::Get() {
    static Sandbox sandbox;
    return sandbox;
}

Sandbox::Sandbox() {
    std::string base = fs::temp_directory_path().string() + "/zavik-test-XXXXXX";
    std::vector<char> buffer(base.begin(), base.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = buffer.data();
    owner_ = static_cast<int>(getpid());
    for (const char* dir : {"etc/zavik", "var/lib", "usr", "opt", "run/zavik/pipe", "srv/zavik/Public/Desktop",
                            "srv/zavik/Public/Documents", "srv/zavik/Public/Templates", "home/user/Desktop",
                            "home/user/Documents", "home/user/Templates", "home/user/.local/share", "tmp",
                            "work"}) {
        fs::create_directories(root_ + "/" + dir);
    }
    setenv("ZAVIK_ROOT", root_.c_str(), 1);
    setenv("HOME", (root_ + "/home/user").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "/home/user/.local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/home/user/.config").c_str(), 1);
    setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
    setenv("ZAVIK_DEBUG_OUTPUT", (root_ + "/debug-output.log").c_str(), 1);
    DefaultDeploy();
    SetConsoleUser(CurrentAccount());
}

Sandbox::~Sandbox() {
    // Forked children share this object; only the process that made the root
    // removes it. ZAVIK_KEEP_SANDBOX keeps it for a look after a failure.
    if (static_cast<int>(getpid()) != owner_ || getenv("ZAVIK_KEEP_SANDBOX") != nullptr) return;
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::string Sandbox::Path(const std::string& relative) const { return root_ + "/" + relative; }

std::string Sandbox::TestDir() {
    std::string name = "t";
    name += std::to_string(++testCounter_);
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        name = std::string(info->test_suite_name()) + "." + info->name() + "." + name;
        std::replace(name.begin(), name.end(), '/', '_');
    }
    std::string dir = root_ + "/work/" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string Sandbox::ReadDebugOutput() const {
    std::string path = root_ + "/debug-output.log";
    return FileExists(path) ? ReadFile(path) : std::string();
}

void Sandbox::ClearDebugOutput() const {
    std::error_code ec;
    fs::remove(root_ + "/debug-output.log", ec);
}

std::string Sandbox::ErrorLogPath() const {
    std::string exe = fs::read_symlink("/proc/self/exe").filename().string();
    return root_ + "/var/lib/zavik/log/" + exe + "/error.log";
}

void Sandbox::WriteDeploySettings(const std::string& iniText) const {
    WriteFile(root_ + "/etc/zavik/ZavikDeploy.ini", iniText);
}

void Sandbox::DefaultDeploy() const { WriteDeploySettings(kDefaultDeployIni); }

void Sandbox::SetConsoleUser(const std::string& account) const {
    WriteFile(root_ + "/run/zavik/console-user", account + "\n");
}

std::string Sandbox::CurrentAccount() {
    const passwd* pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : "root";
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool FileExists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

std::u16string U16(const std::string& utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        uint32_t cp = c;
        size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (extra) cp = c & (0x3F >> extra);
        for (size_t k = 1; k <= extra && i + k < utf8.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        }
        i += extra + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Utf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size()) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string PatternBytes(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

std::vector<std::string> ListNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace zavik::test
