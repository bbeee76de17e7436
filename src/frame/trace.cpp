// Diagnostic trace, fixed debug texts and error.log records.
#include "frame/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/handle.h"
#include "platform/platform.h"

namespace zavik {

namespace {

using Buffer = platform::UniqueBlock<char>;

// The name after a path's last backslash (or POSIX separator).
const char* AfterLastSeparator(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') name = p + 1;
    }
    return name;
}

constexpr size_t kExeNameUnits = 64;   // including the terminator
constexpr size_t kLogPathUnits = 512;  // including the terminator
constexpr size_t kRecordBytes = 512;
constexpr size_t kMaxMessageUnits = 450;

// The executable name and error.log path, filled once per process under a
// mutex: two threads logging for the first time must not tear the buffers.
// A failed attempt leaves them empty so a later record tries again.
struct LogLocation {
    std::mutex mutex;
    std::u16string exeName;
    std::u16string logPath;
};

LogLocation& Location() {
    static LogLocation location;
    return location;
}

bool FillExeName(LogLocation& loc) {
    if (!loc.exeName.empty()) return true;
    std::u16string path;
    if (!platform::ExecutablePath(path)) return false;
    size_t cut = path.find_last_of(platform::kPathSep);
    std::u16string name = cut == std::u16string::npos ? path : path.substr(cut + 1);
    if (name.empty()) return false;
    // A name over 63 units is cut to fit its buffer, never split inside a
    // surrogate pair.
    if (name.size() > kExeNameUnits - 1) {
        size_t keep = kExeNameUnits - 1;
        if (name[keep - 1] >= 0xD800 && name[keep - 1] < 0xDC00) --keep;
        name.resize(keep);
    }
    loc.exeName = std::move(name);
    return true;
}

void AppendAndCreate(std::u16string& path, const std::u16string& part) {
    path.push_back(platform::kPathSep);
    path += part;
    platform::MakeDirectory(path.c_str());  // failures are ignored; the open will tell
}

bool FillLogPath(LogLocation& loc) {
    if (!loc.logPath.empty()) return true;
    std::u16string path;
    if (!platform::KnownFolder(platform::Folder::CommonAppData, false, path)) return false;
    AppendAndCreate(path, u"zavik");
    AppendAndCreate(path, u"log");
    AppendAndCreate(path, loc.exeName);
    path.push_back(platform::kPathSep);
    path += u"error.log";
    if (path.size() >= kLogPathUnits) return false;
    loc.logPath = std::move(path);
    return true;
}

// The log path, computing it on first use; empty when it cannot be had.
std::u16string LogPath() {
    LogLocation& loc = Location();
    std::lock_guard<std::mutex> lock(loc.mutex);
    if (!FillExeName(loc) || !FillLogPath(loc)) return {};
    return loc.logPath;
}

// Length of the longest prefix of `text` within `bytes` bytes that ends on a
// character boundary of the ANSI code page (UTF-8, or a double-byte page
// whose lead bytes are 0x81 and above, such as GBK).
size_t CharBoundary(const std::string& text, size_t bytes, uint32_t codePage) {
    if (text.size() <= bytes) return text.size();
    if (codePage == 65001) {
        size_t end = bytes;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        return end;
    }
    size_t end = 0;
    while (end < text.size()) {
        size_t length = static_cast<unsigned char>(text[end]) >= 0x81 ? 2 : 1;
        if (end + length > bytes) break;
        end += length;
    }
    return end;
}

}  // namespace

// printf-style on purpose: the callers' format strings are checked by the
// compiler (format attribute), which a parameter pack would lose.
void DiagnosticLog(uint32_t level, const char* sourceFile, uint32_t line, const char* format,  // NOLINT(cert-dcl50-cpp)
                   ...) {
    if (format == nullptr) return;
    int saved = platform::LastError();  // tracing must not disturb the caller's error
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    size_t capacity = length >= 0 ? static_cast<size_t>(length) + 2 : 258;
    Buffer message(static_cast<char*>(platform::AllocZeroed(capacity)));
    if (message) std::vsnprintf(message.get(), capacity, format, args);
    va_end(args);
    if (message) try {
        platform::SystemTime now {};
        if (!platform::LocalTime(&now)) now = platform::SystemTime{};
        char head[160];
        std::snprintf(head, sizeof head, "[FILE=%s LINE=%u TIME=%u-%u-%u %u:%u:%u LEVEL=%u]\n\tZavikCore--> ",
                      AfterLastSeparator(sourceFile != nullptr ? sourceFile : ""), line, now.year, now.month,
                      now.day, now.hour, now.minute, now.second, level);
        std::string record;
        record.reserve(std::strlen(head) + capacity + 2);
        record += head;
        record += message.get();
        record += "\n\n";
        platform::DebugOutputA(record.c_str());
    } catch (...) {
        // A trace that cannot be built is not sent; the caller goes on.
    }
    platform::SetLastError(saved);
}

void ErrorLogAppend(uint32_t line, const char16_t* message) {
    try {
        int saved = platform::LastError();
        struct Restore {
            int error;
            ~Restore() { platform::SetLastError(error); }
        } restore{saved};

        if (message != nullptr && std::char_traits<char16_t>::length(message) > kMaxMessageUnits) return;
        std::u16string path = LogPath();
        if (path.empty()) return;

        std::string level;
        if (!platform::Utf16ToAnsi(u"LEVEL_ERROR", level)) return;
        std::string info;
        bool hasInfo = message != nullptr && platform::Utf16ToAnsi(message, info);

        platform::SystemTime now {};
        if (!platform::LocalTime(&now)) now = platform::SystemTime{};
        char head[kRecordBytes];
        int n = std::snprintf(head, sizeof head, "[ERRORLEVEL=%s, FILE=%s, LINE=%d, TIME=%d-%d-%d %d:%d:%d, ERROR=%d",
                              level.c_str(), "ZavikCore", static_cast<int>(line), now.year, now.month, now.day,
                              now.hour, now.minute, now.second, 0);
        if (n < 0 || static_cast<size_t>(n) >= sizeof head) return;
        std::string record(head, static_cast<size_t>(n));
        if (hasInfo) {
            record += ", ERRORINFO=";
            // A record must fit in 511 bytes. A long message (450 units can
            // take far more bytes) is cut at a character boundary so that
            // the record keeps its closing "]\r\n".
            size_t room = kRecordBytes - 1 - 3;
            if (record.size() > room) return;
            record.append(info, 0, CharBoundary(info, room - record.size(), platform::AnsiCodePage()));
        }
        record += "]\r\n";
        if (record.size() > kRecordBytes - 1) return;

        // This process's records go one at a time: two append-only handles
        // writing at once can land on the same offset under Wine (Windows and
        // O_APPEND make each write an atomic append).
        static std::mutex appending;
        std::lock_guard<std::mutex> lock(appending);
        platform::File file;
        if (!platform::FileOpen(path.c_str(), platform::kAccessWrite, platform::kShareRead | platform::kShareWrite,
                                platform::Disposition::OpenAlways, file, platform::kOpenAppend)) {
            return;
        }
        platform::FileWrite(file, record.data(), static_cast<uint32_t>(record.size()));
        platform::FileClose(file);
    } catch (...) {
        // Logging never fails its caller.
    }
}

void DebugText(const char* utf8) {
    if (utf8 == nullptr) return;
    int saved = platform::LastError();
    try {
        std::string ansi;
        if (platform::Utf8ToAnsi(utf8, ansi)) platform::DebugOutputA(ansi.c_str());
    } catch (...) {
    }
    platform::SetLastError(saved);
}

void DebugTextW(const char16_t* text) {
    if (text == nullptr) return;
    try {
        platform::DebugOutputW(text);
    } catch (...) {
    }
}

}  // namespace zavik
