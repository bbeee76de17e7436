// Known folders, the executable path and the system's word size.
#include <shlobj.h>

#include <string>

#include "platform/backend.h"
#include "platform/faults.h"
#include "platform/win32/win32_util.h"

namespace zavik::platform {

using win32::Fail;

namespace {

// Calls `get(buffer, capacity)` with a growing buffer; the function returns
// the length written, or the size needed when the buffer is too small.
template <typename Get>
bool GrowingString(Get get, std::u16string& out) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        UINT n = get(buffer.data(), static_cast<UINT>(buffer.size()));
        if (n == 0) return false;
        if (n < buffer.size()) {
            out.assign(win32::U16(buffer.c_str()), n);
            return true;
        }
        buffer.assign(n + 1, L'\0');
    }
    return Fail(ERROR_INSUFFICIENT_BUFFER);
}

bool SystemFolder(std::u16string& out) {
    return GrowingString([](wchar_t* b, UINT n) { return ::GetSystemDirectoryW(b, n); }, out);
}

}  // namespace

std::string DeploySettingsPath() {
    char folder[MAX_PATH + 1] = {};
    UINT n = ::GetSystemDirectoryA(folder, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return {};
    return std::string(folder, n) + "\\ZavikDeploy.ini";
}

bool KnownFolder(Folder folder, bool create, std::u16string& out) {
    if (faults::Hit(faults::Point::KnownFolder)) return false;
    std::u16string path;
    switch (folder) {
        case Folder::System:
            if (!SystemFolder(path)) return false;
            break;
        case Folder::System32Bit: {
            // SysWOW64 on a 64-bit system; a 32-bit system has only the one
            // folder (the call fails there with ERROR_CALL_NOT_IMPLEMENTED).
            bool ok = GrowingString([](wchar_t* b, UINT n) { return ::GetSystemWow64DirectoryW(b, n); }, path);
            if (!ok) {
                if (::GetLastError() != ERROR_CALL_NOT_IMPLEMENTED) return false;
                if (!SystemFolder(path)) return false;
            }
            break;
        }
        case Folder::Temp: {
            wchar_t buffer[MAX_PATH + 2];
            DWORD n = ::GetTempPathW(MAX_PATH + 2, buffer);
            if (n == 0) return false;
            if (n > MAX_PATH + 1) return Fail(ERROR_INSUFFICIENT_BUFFER);
            path.assign(win32::U16(buffer), n);
            if (create) ::CreateDirectoryW(buffer, nullptr);
            break;
        }
        case Folder::Desktop:
        case Folder::Documents:
        case Folder::Templates:
        case Folder::PublicDesktop:
        case Folder::AppData:
        case Folder::CommonAppData:
        case Folder::Windows:
        case Folder::ProgramFiles:
        case Folder::PublicTemplates:
        case Folder::PublicDocuments: {
            wchar_t buffer[MAX_PATH] = {};
            if (!::SHGetSpecialFolderPathW(nullptr, buffer, static_cast<int>(folder), create ? TRUE : FALSE)) {
                DWORD error = ::GetLastError();
                return Fail(error != ERROR_SUCCESS ? error : ERROR_PATH_NOT_FOUND);
            }
            path.assign(win32::U16(buffer));
            break;
        }
        default: return Fail(ERROR_INVALID_PARAMETER);
    }
    if (path.empty()) return Fail(ERROR_PATH_NOT_FOUND);
    out = std::move(path);
    return true;
}

bool ExecutablePath(std::u16string& out) {
    if (faults::Hit(faults::Point::ExePath)) return false;
    // A return equal to the size means the name was cut (Wine then writes
    // no terminator either): grow and ask again.
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 6; ++attempt) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return false;
        if (n < buffer.size()) {
            out.assign(win32::U16(buffer.c_str()), n);
            return true;
        }
        buffer.assign(buffer.size() * 2, L'\0');
    }
    return Fail(ERROR_INSUFFICIENT_BUFFER);
}

bool ExecutablePathAnsi(std::string& out) {
    if (faults::Hit(faults::Point::ExePath)) return false;
    std::string buffer(MAX_PATH, '\0');
    for (int attempt = 0; attempt < 6; ++attempt) {
        DWORD n = ::GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return false;
        if (n < buffer.size()) {
            out.assign(buffer.c_str(), n);
            return true;
        }
        buffer.assign(buffer.size() * 2, '\0');
    }
    return Fail(ERROR_INSUFFICIENT_BUFFER);
}

bool NativeIs64Bit() {
    // Looked up at run time: where the native query does not exist the
    // system counts as 32-bit.
    using GetNativeSystemInfoFn = void(WINAPI*)(LPSYSTEM_INFO);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    auto query = kernel != nullptr ? reinterpret_cast<GetNativeSystemInfoFn>(
                                         reinterpret_cast<void*>(::GetProcAddress(kernel, "GetNativeSystemInfo")))
                                   : nullptr;
    if (query == nullptr) return false;
    SYSTEM_INFO info{};
    query(&info);
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
           info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64;
}

bool IsWow64Process() {
    using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    auto query = kernel != nullptr ? reinterpret_cast<IsWow64ProcessFn>(
                                         reinterpret_cast<void*>(::GetProcAddress(kernel, "IsWow64Process")))
                                   : nullptr;
    BOOL wow64 = FALSE;
    // Where the call does not exist the process counts as native.
    if (query == nullptr || !query(::GetCurrentProcess(), &wow64)) return false;
    return wow64 != FALSE;
}

}  // namespace zavik::platform
