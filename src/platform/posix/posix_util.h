// Helpers shared by the POSIX backend files (not part of the platform
// interface).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/backend.h"
#include "platform/platform.h"
#include "platform/posix/posix_platform.h"

namespace zavik::platform::posix {

// Records errno as the last error and returns false, for `return Fail();`.
inline bool Fail() {
    SetLastError(errno);
    return false;
}
inline bool Fail(int error) {
    SetLastError(error);
    return false;
}

// File names on POSIX are UTF-8 bytes. Both fail (EILSEQ) on an unpaired
// surrogate or a malformed sequence.
bool Utf16ToUtf8(const char16_t* text, size_t units, std::string& out);
// Appends the UTF-8 form of one code point (at most U+10FFFF; a lone
// surrogate value gets the three-byte form, for callers that keep them).
void AppendUtf8(uint32_t cp, std::string& out);
bool Utf8ToUtf16(const char* text, size_t bytes, std::u16string& out);
inline bool Utf16ToUtf8(const std::u16string& text, std::string& out) {
    return Utf16ToUtf8(text.data(), text.size(), out);
}
inline bool Utf8ToUtf16(const std::string& text, std::u16string& out) {
    return Utf8ToUtf16(text.data(), text.size(), out);
}
inline bool PathToNative(const char16_t* path, std::string& out) {
    if (path == nullptr) return Fail(EINVAL);
    return Utf16ToUtf8(path, std::char_traits<char16_t>::length(path), out);
}

// Environment variable, or empty when unset. A process whose real and
// effective user or group ids differ believes none of its environment.
std::string Env(const char* name);
const char* TrustedGetenv(const char* name);  // null when unset or not believed

// Whole content of a regular file (close-on-exec, no fault point); false
// when it cannot be opened or is not a regular file.
bool ReadSmallFile(const char* path, std::string& out);

// mkdir -p; true when the folder exists afterwards.
bool MakeDirs(const std::string& path, unsigned mode);

}  // namespace zavik::platform::posix
