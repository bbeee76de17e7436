// Helpers of the Windows behaviour tests.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "support/sandbox.h"

namespace zavik::test {

inline const char16_t* C16(const std::u16string& s) { return s.c_str(); }
inline const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// Full path of a program beside the running test program.
inline std::wstring BesideMe(const wchar_t* name) {
    wchar_t path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring full(path, n);
    return full.substr(0, full.find_last_of(L"\\/") + 1) + name;
}

// Runs `command line` and returns its exit code (or ~0u when it could not
// be started).
inline DWORD RunProcess(const std::wstring& program, const std::wstring& arguments) {
    std::wstring line = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        return ~0u;
    }
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = ~0u;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

// A unique name for objects shared by the whole machine (services, pipes).
inline std::u16string UniqueName(const char16_t* stem) {
    std::string tail = std::to_string(GetCurrentProcessId()) + "_" + std::to_string(GetTickCount64());
    return stem + U16(tail);
}

}  // namespace zavik::test
