#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "peer_daemon.h"
#include "pipe_security.h"

#include <shellapi.h>

namespace zavik::peer {
namespace {

constexpr DWORD kStartLimitMs = 60000;
constexpr DWORD kMessageBytes = 1024;

HANDLE StopEvent() {
    static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

BOOL WINAPI OnConsoleControl(DWORD) {
    SetEvent(StopEvent());
    return TRUE;
}

// The names the parent and its detached copy meet by: the copy's pid.
std::wstring ReadyName(DWORD pid) { return L"Local\\ZavikPeerReady-" + std::to_wstring(pid); }
std::wstring MessageName(DWORD pid) { return L"Local\\ZavikPeerMessage-" + std::to_wstring(pid); }

}  // namespace

StopSignals::StopSignals() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

void StopSignals::Block() {}

int StopSignals::Wait() {
    WaitForSingleObject(StopEvent(), INFINITE);
    return 2;
}

int RelaunchDetached(const char* program) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) {
        std::fprintf(stderr, "%s: cannot read the command line\n", program);
        return 1;
    }
    wchar_t image[32768];
    DWORD n = GetModuleFileNameW(nullptr, image, 32768);
    if (n == 0 || n >= 32768) {
        LocalFree(argv);
        std::fprintf(stderr, "%s: cannot find its own image\n", program);
        return 1;
    }
    std::wstring line = QuoteArgument(std::wstring(image, n));
    for (int i = 1; i < argc; ++i) {
        if (std::wstring(argv[i]) == L"--daemon") continue;
        line += L" " + QuoteArgument(argv[i]);
    }
    LocalFree(argv);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Suspended until the meeting objects exist; no handle is inherited, so
    // the copy holds none of the caller's pipes open.
    if (!CreateProcessW(image, line.data(), nullptr, nullptr, FALSE,
                        CREATE_SUSPENDED | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi)) {
        std::fprintf(stderr, "%s: cannot start the detached copy: %s\n", program, ErrorText(GetLastError()).c_str());
        return 1;
    }
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, ReadyName(pi.dwProcessId).c_str());
    HANDLE message = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMessageBytes,
                                        MessageName(pi.dwProcessId).c_str());
    int result = 1;
    if (ready == nullptr || message == nullptr) {
        std::fprintf(stderr, "%s: cannot wait for the detached copy: %s\n", program, ErrorText(GetLastError()).c_str());
        TerminateProcess(pi.hProcess, 1);
    } else {
        ResumeThread(pi.hThread);
        HANDLE waits[2] = {ready, pi.hProcess};
        DWORD r = WaitForMultipleObjects(2, waits, FALSE, kStartLimitMs);
        if (r == WAIT_OBJECT_0) {
            result = 0;
        } else {
            std::string text;
            if (auto* view = static_cast<const char*>(MapViewOfFile(message, FILE_MAP_READ, 0, 0, kMessageBytes))) {
                text.assign(view, strnlen(view, kMessageBytes));
                UnmapViewOfFile(view);
            }
            DWORD code = 0;
            GetExitCodeProcess(pi.hProcess, &code);
            if (r == WAIT_OBJECT_0 + 1) {
                std::fprintf(stderr, "%s\n", text.empty() ? "the detached copy ended before serving" : text.c_str());
            } else {
                std::fprintf(stderr, "%s: the detached copy did not start serving; stopped\n", program);
                TerminateProcess(pi.hProcess, 1);
            }
        }
    }
    if (ready != nullptr) CloseHandle(ready);
    if (message != nullptr) CloseHandle(message);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return result;
}

void ReportReady() {
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, ReadyName(GetCurrentProcessId()).c_str());
    if (ready == nullptr) return;
    SetEvent(ready);
    CloseHandle(ready);
}

void ReportFailure(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, MessageName(GetCurrentProcessId()).c_str());
    if (mapping == nullptr) return;
    if (auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, kMessageBytes))) {
        size_t n = std::min<size_t>(message.size(), kMessageBytes - 1);
        std::memcpy(view, message.data(), n);
        view[n] = '\0';
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
}

bool WritePidFile(const std::string& path) {
    std::wstring wide = Widen(path);
    // Never through a link: an existing reparse point is refused.
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    std::string text = std::to_string(GetCurrentProcessId()) + "\n";
    DWORD written = 0;
    bool ok =
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
    return CloseHandle(file) && ok;
}

void RemovePidFile(const std::string& path) { DeleteFileW(Widen(path).c_str()); }

std::wstring QuoteArgument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Backslashes count only before a quote: doubled there, and the
        // quote escaped.
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out.push_back(c);
    }
    out.append(slashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

}  // namespace zavik::peer
