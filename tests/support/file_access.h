// What the file tests check differently per platform: the error numbers the
// platform layer reports, and whether a file or folder is closed to everyone
// but its owner (mode bits on POSIX, the DACL on Windows).
#pragma once

#include <cerrno>
#include <string>

#include "frame/wtext.h"

namespace zavik::test {

#if defined(_WIN32)
inline constexpr int kErrNoSuchFile = 2;      // ERROR_FILE_NOT_FOUND
inline constexpr int kErrFolderOpened = 5;    // ERROR_ACCESS_DENIED
inline constexpr int kErrLinkRefused = 1921;  // ERROR_CANT_RESOLVE_FILENAME
#else
inline constexpr int kErrNoSuchFile = ENOENT;
inline constexpr int kErrFolderOpened = EISDIR;
inline constexpr int kErrLinkRefused = ELOOP;
#endif

// A UTF-16 text as the interface's wchar16 pointer.
inline const wchar16* Wz(const std::u16string& text) { return ToWchar16(text.c_str()); }

// Only the owner (and on Windows SYSTEM and Administrators) may open it.
bool IsOwnerOnly(const std::string& path);

}  // namespace zavik::test
