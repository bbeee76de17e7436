// A sandbox machine for the tests: a private ZAVIK_ROOT with deployment
// settings, per-user folders (HOME, XDG_*), the debug-output channel going to
// a file, and a fresh folder per test. One sandbox per test process: the
// library computes its error.log path once per process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zavik::test {

class Sandbox {
public:
    // Created on first use; sets the environment before the library reads it.
    static Sandbox& Get();

    const std::string& root() const { return root_; }
    // root + "/" + relative
    std::string Path(const std::string& relative) const;
    // A new empty folder for the running test (under root/work/).
    std::string TestDir();

    // Everything the debug-output channel received since the last clear.
    std::string ReadDebugOutput() const;
    void ClearDebugOutput() const;

    // error.log of this test program.
    std::string ErrorLogPath() const;

    // Rewrites ZavikDeploy.ini; DefaultDeploy() restores the test settings.
    void WriteDeploySettings(const std::string& iniText) const;
    void DefaultDeploy() const;
    static const char* kDefaultDeployIni;

    // Console user file (the account whose tray pipe the library opens).
    void SetConsoleUser(const std::string& account) const;
    static std::string CurrentAccount();

private:
    Sandbox();
    ~Sandbox();  // removes the root in the process that made it
    std::string root_;
    int owner_ = 0;
    unsigned testCounter_ = 0;
};

// Helpers for byte-exact file checks.
void WriteFile(const std::string& path, const std::string& bytes);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
std::u16string U16(const std::string& utf8);
std::string Utf8(const std::u16string& text);
// Deterministic test content.
std::string PatternBytes(size_t size, uint32_t seed = 1);
// Names in a folder, sorted.
std::vector<std::string> ListNames(const std::string& folder);

}  // namespace zavik::test
