// Ini files through the Win32 profile functions themselves.
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/win32/win32_util.h"

namespace zavik::platform {

std::string IniGetString(const char* path, const char* section, const char* key, const char* def,
                         size_t maxChars) {
    if (maxChars == 0) return {};  // no room even for the terminator
    if (path == nullptr || section == nullptr || key == nullptr) return def ? def : "";
    if (maxChars > 0x7FFFFFFF) maxChars = 0x7FFFFFFF;
    std::string buffer(maxChars, '\0');
    DWORD n = ::GetPrivateProfileStringA(section, key, def != nullptr ? def : "", buffer.data(),
                                         static_cast<DWORD>(maxChars), path);
    buffer.resize(n);
    return buffer;
}

// The profile functions read the file at each call; the values are the same
// as one read would give.
std::vector<std::string> IniGetStrings(const char* path, const char* section,
                                       const std::vector<const char*>& keys, size_t maxChars) {
    std::vector<std::string> values;
    values.reserve(keys.size());
    for (const char* key : keys) values.push_back(IniGetString(path, section, key, "", maxChars));
    return values;
}

int32_t IniGetInt(const char* path, const char* section, const char* key, int32_t def) {
    if (path == nullptr || section == nullptr || key == nullptr) return def;
    return static_cast<int32_t>(::GetPrivateProfileIntA(section, key, def, path));
}

std::vector<std::string> IniGetKeys(const char* path, const char* section, size_t bufferBytes) {
    std::vector<std::string> keys;
    if (path == nullptr || section == nullptr || bufferBytes < 2) return keys;
    if (bufferBytes > 0x7FFFFFFF) bufferBytes = 0x7FFFFFFF;
    std::string buffer(bufferBytes, '\0');
    DWORD n = ::GetPrivateProfileStringA(section, nullptr, "", buffer.data(), static_cast<DWORD>(bufferBytes),
                                         path);
    // Names separated by zeros; a cut list still ends in two zeros.
    for (size_t pos = 0; pos < n;) {
        size_t end = buffer.find('\0', pos);
        if (end == std::string::npos || end > n) end = n;
        if (end > pos) keys.emplace_back(buffer.data() + pos, end - pos);
        pos = end + 1;
    }
    return keys;
}

namespace {

// 100-nanosecond intervals since 1601 as nanoseconds since 1970.
int64_t UnixNanoseconds(const FILETIME& t) {
    const uint64_t ticks = (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
    return (static_cast<int64_t>(ticks) - 116444736000000000) * 100;
}

}  // namespace

bool SettingsFileStamp(const std::string& path, SettingsStamp& out) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return false;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    // No file number without opening the file: a file put in its place by a
    // move keeps neither its creation time nor, usually, its write time.
    out.device = 0;
    out.file = static_cast<uint64_t>(UnixNanoseconds(data.ftCreationTime));
    out.size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    out.modified = UnixNanoseconds(data.ftLastWriteTime);
    out.changed = out.modified;
    return true;
}

}  // namespace zavik::platform
