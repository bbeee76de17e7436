// The POSIX calls vesk's file code uses, in terms of the Windows CRT and
// Win32, so that the Linux code paths stay as they are. vesk.exe runs with
// UTF-8 as its ANSI code page (vesk.manifest), so the narrow CRT calls take
// the same UTF-8 names that vesk hands to the W exports.
//
// What Windows has no counterpart for is answered the way that keeps the
// callers' checks meaningful: no symbolic links (lstat is stat), no
// permission bits beyond read-only (fchmod does nothing), one name per file.
#pragma once

#ifndef _WIN32
#error "vesk_posix_win.h is for Windows builds"
#endif

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <windows.h>
// After windows.h, whose types they use.
#include <bcrypt.h>
#include <sddl.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#ifndef S_ISLNK
#define S_ISLNK(mode) 0
#endif
#ifndef S_IWGRP
#define S_IWGRP 0
#endif
#ifndef S_IWOTH
#define S_IWOTH 0
#endif
#ifndef S_ISVTX
#define S_ISVTX 0
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
// Every open in vesk asks for O_CLOEXEC; on Windows that also selects
// binary mode, since text mode would rewrite line ends in keys and headers.
#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif

inline int lstat(const char* path, struct stat* st) { return stat(path, st); }
inline int fchmod(int, mode_t) { return 0; }
inline int mkdir(const char* path, mode_t) { return _mkdir(path); }

// realpath: the full name of an existing file or folder.
inline char* realpath(const char* path, char* resolved) {
    if (_fullpath(resolved, path, MAX_PATH) == nullptr) return nullptr;
    if (GetFileAttributesA(resolved) == INVALID_FILE_ATTRIBUTES) {
        errno = ENOENT;
        return nullptr;
    }
    return resolved;
}

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && std::getenv(name) != nullptr) return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline ssize_t getrandom(void* buffer, size_t bytes, unsigned) {
    if (bytes > 0x10000) bytes = 0x10000;
    NTSTATUS status = BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), static_cast<ULONG>(bytes),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0) {
        errno = EIO;
        return -1;
    }
    return static_cast<ssize_t>(bytes);
}

// mkdtemp: the trailing XXXXXX replaced until a new folder can be made.
inline char* mkdtemp(char* pattern) {
    size_t length = std::strlen(pattern);
    if (length < 6 || std::strcmp(pattern + length - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != sizeof random) return nullptr;
        for (int i = 0; i < 6; ++i) pattern[length - 6 + i] = alphabet[random[i] % (sizeof alphabet - 1)];
        if (_mkdir(pattern) == 0) return pattern;
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

// fnmatch without flags: '*', '?', '[...]' (with '!' or '^' negation and
// ranges) and '\' quoting, matched across '/' as POSIX does without
// FNM_PATHNAME.
inline int fnmatch(const char* pattern, const char* text, int) {
    const char* starPattern = nullptr;
    const char* starText = nullptr;
    while (*text != 0) {
        bool matched = false;
        const char* next = pattern;
        if (*pattern == '*') {
            starPattern = ++pattern;
            starText = text;
            continue;
        }
        if (*pattern == '?') {
            matched = true;
            next = pattern + 1;
        } else if (*pattern == '[') {
            const char* p = pattern + 1;
            bool negate = *p == '!' || *p == '^';
            if (negate) ++p;
            bool in = false;
            bool first = true;
            while (*p != 0 && (first || *p != ']')) {
                first = false;
                char low = *p == '\\' && p[1] != 0 ? *++p : *p;
                char high = low;
                if (p[1] == '-' && p[2] != 0 && p[2] != ']') {
                    p += 2;
                    high = *p == '\\' && p[1] != 0 ? *++p : *p;
                }
                if (static_cast<unsigned char>(*text) >= static_cast<unsigned char>(low) &&
                    static_cast<unsigned char>(*text) <= static_cast<unsigned char>(high))
                    in = true;
                ++p;
            }
            if (*p == ']') {
                matched = in != negate;
                next = p + 1;
            } else {
                matched = *text == '[';  // no closing bracket: a plain '['
                next = pattern + 1;
            }
        } else {
            const char* p = pattern;
            if (*p == '\\' && p[1] != 0) ++p;
            matched = *p != 0 && *p == *text;
            next = p + 1;
        }
        if (matched) {
            pattern = next;
            ++text;
        } else if (starPattern != nullptr) {
            pattern = starPattern;
            text = ++starText;
        } else {
            return 1;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == 0 ? 0 : 1;
}

// What statvfs gives the diagnosis of a failed write: read-only and free space.
#define ST_RDONLY 1u
struct statvfs {
    unsigned long f_flag = 0;
    uint64_t f_bavail = 0;
    uint64_t f_frsize = 1;
};
inline int statvfs(const char* path, struct statvfs* out) {
    std::string folder(path);
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder.push_back('\\');
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExA(folder.c_str(), &available, nullptr, nullptr)) {
        errno = ENOENT;
        return -1;
    }
    out->f_bavail = available.QuadPart;
    out->f_frsize = 1;
    char volume[MAX_PATH + 1] = {};
    DWORD flags = 0;
    if (GetVolumePathNameA(folder.c_str(), volume, sizeof volume) &&
        GetVolumeInformationA(volume, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
        (flags & FILE_READ_ONLY_VOLUME) != 0)
        out->f_flag = ST_RDONLY;
    return 0;
}

inline struct tm* localtime_r(const time_t* time, struct tm* out) {
    return localtime_s(out, time) == 0 ? out : nullptr;
}

// Whether two names are one file or folder: same volume, same file index.
inline bool SameFileOnVolume(const std::string& a, const std::string& b) {
    auto identity = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
        HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        bool ok = GetFileInformationByHandle(h, &info) != FALSE;
        CloseHandle(h);
        return ok;
    };
    BY_HANDLE_FILE_INFORMATION x{}, y{};
    if (a.empty() || b.empty() || !identity(a, x) || !identity(b, y)) return false;
    return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
}

inline std::string WindowsSystemFolder() {
    char folder[MAX_PATH + 1] = {};
    UINT n = GetSystemDirectoryA(folder, sizeof folder);
    return n > 0 && n <= MAX_PATH ? std::string(folder, n) : std::string();
}

// Gives a folder (and what it will hold) a protected ACL: full control for
// the calling user, SYSTEM and Administrators only, whatever its parent
// grants. Keys and settings of the development stack live below it.
inline bool RestrictToOwner(const std::string& path) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    alignas(TOKEN_USER) unsigned char buffer[256];
    DWORD size = 0;
    bool ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) != FALSE;
    CloseHandle(token);
    if (!ok) return false;
    LPSTR sid = nullptr;
    if (!ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) return false;
    std::string sddl = std::string("D:P(A;OICI;FA;;;") + sid + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    ok = SetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, descriptor) !=
         FALSE;
    LocalFree(descriptor);
    return ok;
}

#define _PC_NAME_MAX 3
inline long pathconf(const char*, int) { return 255; }
