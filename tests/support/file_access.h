// What the file tests check differently per platform: the error numbers the
// platform layer reports, and whether a file or folder is closed to everyone
// but its owner (mode bits on POSIX, the DACL on Windows).
#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

#include "frame/wtext.h"

namespace zavik::test {

#if defined(_WIN32)
inline constexpr int kErrNoSuchFile = 2;      // ERROR_FILE_NOT_FOUND
inline constexpr int kErrFolderOpened = 5;    // ERROR_ACCESS_DENIED
inline constexpr int kErrLinkRefused = 1921;  // ERROR_CANT_RESOLVE_FILENAME
inline constexpr int kErrDiskFull = 112;      // ERROR_DISK_FULL
#else
inline constexpr int kErrNoSuchFile = ENOENT;
inline constexpr int kErrFolderOpened = EISDIR;
inline constexpr int kErrLinkRefused = ELOOP;
inline constexpr int kErrDiskFull = ENOSPC;
#endif

// A UTF-16 text as the interface's wchar16 pointer.
inline const wchar16* Wz(const std::u16string& text) { return ToWchar16(text.c_str()); }

// Only the owner (and on Windows SYSTEM and Administrators) may open it.
bool IsOwnerOnly(const std::string& path);

// A UTF-8 test path for std::filesystem (a narrow path is ANSI on Windows).
std::filesystem::path FsPath(const std::string& utf8);
// Links; false where the system refuses one (Wine makes no symbolic links).
bool MakeSymlink(const std::string& target, const std::string& link);
bool MakeHardLink(const std::string& target, const std::string& link);
// A regular file under the name itself (a link there is not followed).
bool IsRegularFile(const std::string& path);

// A UTF-8 text in the ANSI code page the A exports take: the real one on
// Windows, UTF-8 in the sandbox elsewhere.
std::string AnsiText(const std::string& utf8);

// Seconds east of UTC of the local time zone at `when`.
int64_t LocalUtcOffset(std::time_t when);

// Holds the lock that the library's own operations on a file take (another
// process's, as far as the library can tell) until destroyed.
class HeldFileLock {
public:
    explicit HeldFileLock(const std::string& path);
    ~HeldFileLock();
    HeldFileLock(const HeldFileLock&) = delete;
    HeldFileLock& operator=(const HeldFileLock&) = delete;
    bool held() const { return held_; }
    void Release();

private:
    intptr_t handle_ = -1;
    bool held_ = false;
};

}  // namespace zavik::test
