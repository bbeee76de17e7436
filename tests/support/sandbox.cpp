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

}  // namespace zavik::test
