// The shell's per-user folders in tests: looked up, and pointed elsewhere for
// one scope. Under Wine several of them (documents, desktop) are the Linux
// home folder, which no test may write to or empty.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <shlobj.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/sandbox.h"

namespace zavik::test {

// The folder of a CSIDL as UTF-16, empty when the shell has none.
inline std::u16string ShellFolder(int csidl) {
    wchar_t path[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path))) return std::u16string();
    return std::u16string(reinterpret_cast<const char16_t*>(path));
}

// Points one per-user shell folder ("Personal", "AppData", ...) at `folder`
// through the user's shell folder settings, and puts the old value back.
class ShellFolderRedirect {
public:
    ShellFolderRedirect(const wchar_t* value, const std::string& folder) : value_(value) {
        if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_,
                            nullptr) != ERROR_SUCCESS) {
            throw std::runtime_error("cannot open the shell folder settings");
        }
        wchar_t old[MAX_PATH * 2] = {};
        DWORD size = sizeof old;
        DWORD type = 0;
        if (RegQueryValueExW(key_, value_, nullptr, &type, reinterpret_cast<BYTE*>(old), &size) == ERROR_SUCCESS) {
            old_ = std::wstring(old, wcsnlen(old, size / sizeof(wchar_t)));
            type_ = type;
        }
        const std::u16string wide = U16(folder);
        Write(std::filesystem::path(std::wstring(wide.begin(), wide.end())).make_preferred().wstring(), REG_EXPAND_SZ);
    }
    ~ShellFolderRedirect() {
        if (old_)
            Write(*old_, type_);
        else
            RegDeleteValueW(key_, value_);
        RegCloseKey(key_);
    }
    ShellFolderRedirect(const ShellFolderRedirect&) = delete;
    ShellFolderRedirect& operator=(const ShellFolderRedirect&) = delete;

private:
    static constexpr const wchar_t* kKey =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
    void Write(const std::wstring& text, DWORD type) {
        RegSetValueExW(key_, value_, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    const wchar_t* value_;
    HKEY key_ = nullptr;
    std::optional<std::wstring> old_;
    DWORD type_ = REG_EXPAND_SZ;
};

}  // namespace zavik::test
