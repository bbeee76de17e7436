// tests/cli/cli_process.h on Windows: vesk.exe run with pipes for stdout and
// stderr through CreateProcessW. The terminal, signal and background forms
// are POSIX by nature and not provided.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "cli/cli_process.h"
#include "peer_daemon.h"

namespace zavik::test {

namespace {

constexpr DWORD kTimeoutMs = 120000;

std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// This process's environment with `extra` applied (an empty value removes
// the variable), as the sorted block CreateProcessW takes.
std::wstring EnvironmentBlock(const std::map<std::string, std::string>& extra) {
    std::map<std::wstring, std::wstring> all;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* e = block; *e != 0; e += wcslen(e) + 1) {
            std::wstring entry = e;
            size_t eq = entry.find(L'=', 1);  // "=C:=C:\..." entries start with '='
            if (eq != std::wstring::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        FreeEnvironmentStringsW(block);
    }
    // vesk speaks the locale's language: tests see English unless they ask.
    all.erase(L"LC_ALL");
    all.erase(L"LC_MESSAGES");
    all[L"LANG"] = L"C.UTF-8";
    for (const auto& [k, v] : extra) {
        if (v.empty())
            all.erase(Wide(k));
        else
            all[Wide(k)] = Wide(v);
    }
    std::wstring out;
    for (const auto& [k, v] : all) out += k + L"=" + v + L'\0';
    out.push_back(L'\0');
    return out;
}

void Drain(HANDLE pipe, std::string* sink) {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) sink->append(buffer, n);
}

}  // namespace

std::string VeskBinary() { return std::string(ZAVIK_BINARY_DIR) + "/bin/vesk.exe"; }

bool LacksExport(const VeskRun& run) {
    return run.err.find("the loaded library does not provide") != std::string::npos;
}

bool PeersBuilt() {
    for (const char* peer : {"/bin/zvekd.exe", "/bin/zavik-trayd.exe", "/bin/zavik-authd.exe"})
        if (GetFileAttributesW(Wide(std::string(ZAVIK_BINARY_DIR) + peer).c_str()) == INVALID_FILE_ATTRIBUTES)
            return false;
    return true;
}

VeskRun RunVesk(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> all{VeskBinary()};
    all.insert(all.end(), args.begin(), args.end());
    return RunCommand(all, env);
}

VeskRun RunCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    VeskRun run;
    if (argv.empty()) return run;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0) || !CreatePipe(&errRead, &errWrite, &inherit, 0)) {
        ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
        return run;
    }
    // Only the child's ends are inherited.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    std::wstring line;
    for (const auto& a : argv) line += (line.empty() ? L"" : L" ") + zavik::peer::QuoteArgument(Wide(a));
    std::wstring environment = EnvironmentBlock(env);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION info{};
    BOOL started =
        CreateProcessW(Wide(argv[0]).c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(), nullptr, &startup, &info);
    DWORD startError = GetLastError();
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!started) {
        CloseHandle(outRead);
        CloseHandle(errRead);
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << startError;
        return run;
    }
    std::thread out(Drain, outRead, &run.out);
    std::thread err(Drain, errRead, &run.err);
    if (WaitForSingleObject(info.hProcess, kTimeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(info.hProcess, 124);
        ADD_FAILURE() << argv[0] << " did not finish in " << kTimeoutMs / 1000 << " s";
        WaitForSingleObject(info.hProcess, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    run.exitCode = static_cast<int>(code);
    // A daemon that kept a pipe end would hold these forever: vesk gives the
    // peers none of its handles, so both reach their end here.
    out.join();
    err.join();
    CloseHandle(outRead);
    CloseHandle(errRead);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return run;
}

std::vector<nlohmann::json> JsonLines(const std::string& text) {
    std::vector<nlohmann::json> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        try {
            out.push_back(nlohmann::json::parse(line));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not a JSON line: " << line << " (" << e.what() << ")";
        }
    }
    return out;
}

}  // namespace zavik::test
