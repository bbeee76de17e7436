// Tray pipe client and the console account. The pipe is opened overlapped so
// that the read can be bounded in time; its server is believed only when it
// runs as the account the pipe is named after, or as LocalSystem.
#include "platform/win32/win32_util.h"
// needs <windows.h> first
#include <wtsapi32.h>

#include <cstring>
#include <string>

#include "platform/faults.h"

namespace zavik::platform {
namespace {

using win32::Fail;

constexpr char16_t kTrayPipePrefix[] = u"CtxTrayIconPipe";

std::vector<uint8_t> AccountSid(const std::u16string& account) {
    if (account.empty()) return {};
    DWORD sidBytes = 0, domainChars = 0;
    SID_NAME_USE use;
    ::LookupAccountNameW(nullptr, win32::Wide(account.c_str()), nullptr, &sidBytes, nullptr, &domainChars, &use);
    if (sidBytes == 0) return {};
    std::vector<uint8_t> sid(sidBytes);
    std::wstring domain(domainChars + 1, L'\0');
    domainChars = static_cast<DWORD>(domain.size());
    if (!::LookupAccountNameW(nullptr, win32::Wide(account.c_str()), sid.data(), &sidBytes, domain.data(),
                              &domainChars, &use)) {
        return {};
    }
    sid.resize(sidBytes);
    return sid;
}

// Account name of the user owning the taskbar window's process.
bool TaskbarAccount(char16_t* buffer, uint32_t capacity) {
    if (faults::Hit(faults::Point::Taskbar)) return false;
    HWND tray = ::FindWindowW(L"Shell_TrayWnd", nullptr);
    if (tray == nullptr) return Fail(ERROR_NOT_FOUND);
    DWORD pid = 0;
    ::GetWindowThreadProcessId(tray, &pid);
    win32::Handle process(::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
    if (!process.valid()) return false;
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return false;
    win32::Handle token(raw);
    std::vector<uint8_t> sid = win32::TokenUserSid(token.get());
    if (sid.empty()) return false;
    DWORD nameChars = capacity;
    wchar_t domain[260];
    DWORD domainChars = 260;
    SID_NAME_USE use;
    return ::LookupAccountSidW(nullptr, sid.data(), win32::Wide(buffer), &nameChars, domain, &domainChars,
                               &use) != FALSE;
}

// The user of the console session, where no taskbar exists (a headless
// desktop, a service's session).
bool SessionAccount(char16_t* buffer, uint32_t capacity) {
    if (faults::Hit(faults::Point::Taskbar)) return false;
    DWORD session = ::WTSGetActiveConsoleSessionId();
    if (session == 0xFFFFFFFF) return Fail(ERROR_NOT_FOUND);
    LPWSTR name = nullptr;
    DWORD bytes = 0;
    if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, &name, &bytes)) {
        return false;
    }
    size_t length = std::char_traits<wchar_t>::length(name);
    bool ok = length != 0 && length + 1 <= capacity;
    if (ok) std::memcpy(buffer, name, (length + 1) * sizeof(wchar_t));
    ::WTSFreeMemory(name);
    return ok ? true : Fail(length == 0 ? ERROR_NOT_FOUND : ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace

bool ConsoleAccountName(char16_t* buffer, uint32_t capacity) {
    if (buffer == nullptr || capacity == 0) return Fail(ERROR_INVALID_PARAMETER);
    if (TaskbarAccount(buffer, capacity)) return true;
    return SessionAccount(buffer, capacity);
}

bool PipeWait(const char16_t* pipeName, uint32_t timeoutMs) {
    if (faults::Hit(faults::Point::PipeWait)) return false;
    if (pipeName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // A missing pipe fails at once (ERROR_FILE_NOT_FOUND); a busy one is
    // waited for up to the time-out (ERROR_SEM_TIMEOUT).
    return ::WaitNamedPipeW(win32::Wide(pipeName), timeoutMs) != FALSE;
}

bool PipeOpen(const char16_t* pipeName, PipeHandle* out) {
    if (faults::Hit(faults::Point::PipeOpen)) return false;
    if (pipeName == nullptr || out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // Identification level only: whoever serves the name may learn who
    // connects, never act as the caller.
    win32::Handle pipe(::CreateFileW(win32::Wide(pipeName), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT |
                                         SECURITY_IDENTIFICATION,
                                     nullptr));
    if (!pipe.valid()) return false;  // ERROR_PIPE_BUSY (231) when every instance is taken
    // Believe only the account's own tray (or LocalSystem): anyone else could
    // otherwise serve a forged identity under the account's pipe name.
    std::u16string leaf = win32::LeafName(pipeName);
    std::u16string account;
    const size_t prefix = std::char_traits<char16_t>::length(kTrayPipePrefix);
    if (leaf.compare(0, prefix, kTrayPipePrefix) == 0) account = leaf.substr(prefix);
    ULONG serverPid = 0;
    bool allowed = false;
    if (::GetNamedPipeServerProcessId(pipe.get(), &serverPid)) {
        std::vector<uint8_t> server = win32::ProcessUserSid(serverPid);
        allowed = win32::IsLocalSystem(server) || win32::SameSid(server, AccountSid(account));
    }
    if (faults::Hit(faults::Point::PeerCheck)) allowed = false;
    if (!allowed) return Fail(ERROR_ACCESS_DENIED);
    *out = reinterpret_cast<PipeHandle>(pipe.release());
    return true;
}

bool PipeRead(PipeHandle pipe, void* buffer, uint32_t bytes, uint32_t* got, uint32_t timeoutMs) {
    if (faults::Hit(faults::Point::PipeRead)) return false;
    if (pipe == kNoPipe || (buffer == nullptr && bytes != 0) || got == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    HANDLE handle = reinterpret_cast<HANDLE>(pipe);
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return false;
    auto* p = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    int64_t deadline = win32::NowMs() + timeoutMs;
    DWORD error = ERROR_SUCCESS;
    // Until end of stream (the tray closes after its reply) or `bytes`; a
    // message longer than what is left is read in parts (ERROR_MORE_DATA).
    while (done < bytes) {
        int64_t left = deadline - win32::NowMs();
        if (left <= 0) {
            error = ERROR_TIMEOUT;
            break;
        }
        OVERLAPPED ov{};
        ov.hEvent = event;
        ::ResetEvent(event);
        DWORD n = 0;
        BOOL started = ::ReadFile(handle, p + done, bytes - done, nullptr, &ov);
        bool ok = win32::FinishOverlapped(handle, ov, started, static_cast<DWORD>(left), &n);
        done += n;
        if (ok || ::GetLastError() == ERROR_MORE_DATA) continue;
        error = ::GetLastError();
        break;
    }
    ::CloseHandle(event);
    bool ended = error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA;
    if (error != ERROR_SUCCESS && !ended) return Fail(error);
    // A tray that closes without writing is a broken pipe.
    if (done == 0 && bytes != 0) return Fail(ERROR_BROKEN_PIPE);
    *got = done;
    return true;
}

void PipeClose(PipeHandle pipe) {
    if (pipe != kNoPipe) ::CloseHandle(reinterpret_cast<HANDLE>(pipe));
}

}  // namespace zavik::platform
