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
int64_t UnixNanoseconds(int64_t ticks) { return (ticks - 116444736000000000) * 100; }

int64_t Ticks(const FILETIME& t) {
    return static_cast<int64_t>((uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime);
}

}  // namespace

// The file's number and its change time need a handle: a file copied into
// place keeps its source's write time, and may keep its size.
bool SettingsFileStamp(const std::string& path, SettingsStamp& out) {
    HANDLE handle = ::CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    const bool ok = ::GetFileInformationByHandle(handle, &info) &&
                    ::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
                    (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    ::CloseHandle(handle);
    if (!ok) return false;
    out.device = info.dwVolumeSerialNumber;
    out.file = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    out.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    out.modified = UnixNanoseconds(Ticks(info.ftLastWriteTime));
    out.changed = UnixNanoseconds(basic.ChangeTime.QuadPart);
    return true;
}

}  // namespace zavik::platform
