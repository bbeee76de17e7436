/*
 * Starts, recognises and stops peer processes through the Win32 API. StartPeer runs the executable
 * as a launcher with --daemon, waits for it to exit, reads the detached copy's pid from the pid
 * file and registers that pid. The control handler armed by StopOnInterrupt terminates the
 * registered pids. Names arrive as UTF-8 and are converted to UTF-16 for the system calls.
 */
#include <windows.h>

#include <atomic>
#include <cwctype>

#include "vesk_common.h"
#include "vesk_process.h"

namespace vesk {

namespace {

// How long a peer's --daemon launcher may take to report that it serves.
constexpr DWORD kLaunchTimeoutMs = 70000;

// Windows runs a console control handler on a thread of its own, so the count and the slots are
// atomic.
std::atomic<int> g_startedCount{0};
std::atomic<DWORD> g_started[8];

// wchar_t is 16 bits wide on Windows, so the text is only viewed differently, not copied. The
// pointer lasts no longer than the string it came from.
const wchar_t* W(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

class Handle {
public:
    // CreateFileW reports failure with INVALID_HANDLE_VALUE and OpenProcess with null; both become
    // null here, so one test serves for either call.
    explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h_ != nullptr) CloseHandle(h_);
    }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HANDLE h_;
};

BOOL WINAPI StopStarted(DWORD) {
    int count = g_startedCount.load();
    for (int i = 0; i < count && i < 8; ++i) StopProcess(g_started[i].load(), true);
    return FALSE;  // the default handler then ends vesk
}

// One argument as CommandLineToArgvW and the CRT split it again.
std::u16string QuoteArgument(const std::u16string& arg) {
    // An empty argument needs quotes too, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(u" \t\n\v\"") == std::u16string::npos) return arg;
    std::u16string out = u"\"";
    size_t backslashes = 0;
    for (char16_t c : arg) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote: there each is doubled and one more escapes
        // the quote, so one backslash and a quote become three backslashes and a quote. Before
        // other characters they stay as they are.
        if (c == u'"') backslashes = backslashes * 2 + 1;
        out.append(backslashes, u'\\');
        backslashes = 0;
        out.push_back(c);
    }
    // Trailing backslashes are doubled, or the last one would escape the closing quote: a folder
    // name with a blank and one final backslash ends in two.
    out.append(backslashes * 2, u'\\');
    return out + u"\"";
}

// The leaf is lowered because Windows file names ignore case. ProcessIsPeer compares it with the
// given names unchanged, so those must be in lower case to match.
std::string LowerLeaf(const std::wstring& path) {
    size_t cut = path.find_last_of(L"\\/");
    std::wstring leaf = cut == std::wstring::npos ? path : path.substr(cut + 1);
    for (wchar_t& c : leaf) c = static_cast<wchar_t>(std::towlower(c));
    return Utf8(reinterpret_cast<const char16_t*>(leaf.c_str()));
}

std::string LastErrorText(DWORD error) {
    wchar_t* text = nullptr;
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = "error " + std::to_string(error);
    if (n > 0 && text != nullptr) {
        std::string words = Utf8(reinterpret_cast<const char16_t*>(text));
        // System messages end in a line break, which would split the caller's error line.
        while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' '))
            words.pop_back();
        out += " (" + words + ")";
    }
    if (text != nullptr) LocalFree(text);
    return out;
}

}  // namespace

std::string ExecutableFolder() {
    std::wstring buffer(MAX_PATH, L'\0');
    // The buffer starts at 260 characters and doubles after each cut name, so the sixth and last
    // attempt offers 8320.
    for (int attempt = 0; attempt < 6; ++attempt) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return ".";
        // A return equal to the size means the name was cut.
        if (n < buffer.size()) {
            buffer.resize(n);
            size_t cut = buffer.find_last_of(L"\\/");
            if (cut == std::wstring::npos) return ".";
            return Utf8(reinterpret_cast<const char16_t*>(buffer.substr(0, cut).c_str()));
        }
        buffer.assign(buffer.size() * 2, L'\0');
    }
    return ".";
}

std::string ExecutableName(const std::string& name) { return name + ".exe"; }

bool IsExecutableFile(const std::string& path) {
    if (path.size() < 4 || !StatPath(path).regular) return false;
    std::string suffix = path.substr(path.size() - 4);
    for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return suffix == ".exe";
}

bool ProcessAlive(ProcessId pid) {
    if (pid <= 0 || pid > 0xFFFFFFFFll) return false;
    Handle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    // A process we may not open still exists.
    if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
    // A process handle is signalled once the process has ended, so a zero wait that times out
    // means it still runs. Opening it proves less: an ended process stays openable while someone
    // holds a handle to it.
    return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

bool ProcessIsPeer(ProcessId pid, const std::vector<std::string>& names, const std::string&,
                   const std::string& pidFile) {
    if (pid <= 0 || pid > 0xFFFFFFFFll) return false;
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!process) return false;
    std::wstring image(32768, L'\0');
    // Goes in as the capacity and comes back as the length without the terminator.
    DWORD size = static_cast<DWORD>(image.size());
    if (!QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) return false;
    image.resize(size);
    std::string leaf = LowerLeaf(image);
    bool named = false;
    for (const auto& name : names) named |= leaf == ExecutableName(name);
    if (!named) return false;
    // The peer writes its pid file after it has started; a process that
    // started later only got the number of one that is gone.
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return false;
    std::u16string wfile;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!Utf8ToU16(pidFile, wfile) || !GetFileAttributesExW(W(wfile), GetFileExInfoStandard, &data)) return false;
    // A process created at 10:00 with a pid file written at 10:01 passes; one created at 10:05
    // under the same number does not. Without a pid file there is nothing to compare and the
    // answer is no.
    return CompareFileTime(&created, &data.ftLastWriteTime) <= 0;
}

ProcessId StartPeer(const std::string& exe, const std::vector<std::string>& args, const std::string& pidFile,
                    const std::string& logFile, std::string& error) {
    std::u16string wexe, wlog;
    if (!Utf8ToU16(exe, wexe) || !Utf8ToU16(logFile, wlog)) {
        error = "name is not UTF-8";
        return 0;
    }
    std::u16string command = QuoteArgument(wexe);
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--daemon", "--pidfile", pidFile});
    for (const auto& a : all) {
        std::u16string w;
        if (!Utf8ToU16(a, w)) {
            error = "argument is not UTF-8: " + a;
            return 0;
        }
        command += u" " + QuoteArgument(w);
    }
    // Removes the pid file of an earlier run, so that a number read after the launch does not come
    // from a peer that is gone.
    DeleteFileW(W(U16(pidFile)));

    // Only the log and the null input are inherited: a test reading vesk's
    // output must see its end when vesk exits, whatever the peer keeps.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Handle log(CreateFileW(W(wlog), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    Handle nul(
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
    if (!log || !nul) {
        error = "cannot open " + logFile + ": " + LastErrorText(GetLastError());
        return 0;
    }
    HANDLE inherited[] = {log.get(), nul.get()};
    SIZE_T attributeSize = 0;
    // This first call is expected to fail; it only reports how many bytes the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<unsigned char> attributeBuffer(attributeSize);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    // The list keeps a pointer to the inherited array instead of a copy, so the array must live
    // until the list is deleted.
    bool haveList = InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize) &&
                    UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                              sizeof inherited, nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nul.get();
    startup.StartupInfo.hStdOutput = log.get();
    startup.StartupInfo.hStdError = log.get();
    if (haveList) startup.lpAttributeList = attributes;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, so it gets a modifiable, terminated copy.
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(L'\0');
    BOOL started = CreateProcessW(W(wexe), line.data(), nullptr, nullptr, TRUE,
                                  CREATE_NO_WINDOW | (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr, nullptr,
                                  &startup.StartupInfo, &info);
    // Saved before the cleanup below, which could change the last error.
    DWORD startError = GetLastError();
    if (haveList) DeleteProcThreadAttributeList(attributes);
    if (!started) {
        error = LastErrorText(startError);
        return 0;
    }
    Handle launcher(info.hProcess);
    Handle thread(info.hThread);
    // The launcher returns once its detached copy serves and has written
    // the pid file.
    if (WaitForSingleObject(launcher.get(), kLaunchTimeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(launcher.get(), 1);
        error = "no answer within " + std::to_string(kLaunchTimeoutMs / 1000) + " s";
        return 0;
    }
    // Starts as a failure, so an exit code that cannot be read is not taken for success.
    DWORD code = 1;
    GetExitCodeProcess(launcher.get(), &code);
    std::string text;
    // An unreadable file gives 0, as does one that does not begin with a number; both end in the
    // error branch below.
    long pid = ReadWholeFile(pidFile, text) ? std::strtol(text.c_str(), nullptr, 10) : 0;
    if (code != 0 || pid <= 0) {
        error = code != 0 ? "it exited with status " + std::to_string(code) : "it wrote no pid to " + pidFile;
        // A launcher that failed may still have left a running copy; it is ended so that a failed
        // start leaves no unregistered peer behind.
        if (pid > 0 && ProcessAlive(pid)) StopProcess(pid, true);
        return 0;
    }
    RegisterStarted(pid);
    return pid;
}

void StopProcess(ProcessId pid, bool) {
    // The force flag has no effect here: TerminateProcess ends the peer at once, without letting
    // it clean up.
    if (pid <= 0 || pid > 0xFFFFFFFFll) return;
    Handle process(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
    if (process) TerminateProcess(process.get(), 1);
}

void RegisterStarted(ProcessId pid) {
    int slot = g_startedCount.load();
    if (slot < 8) {
        // Stored before the count is raised, so the handler thread never loads a slot that is
        // still empty.
        g_started[slot] = static_cast<DWORD>(pid);
        g_startedCount = slot + 1;
    }
}

void StopOnInterrupt(bool armed) { SetConsoleCtrlHandler(StopStarted, armed ? TRUE : FALSE); }

}  // namespace vesk
