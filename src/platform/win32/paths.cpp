// Name-level file services: moves, deletion, attributes, folders, listings.
#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/win32/win32_util.h"

namespace zavik::platform {

using win32::Fail;
using win32::Wide;

bool MoveNoReplace(const char16_t* from, const char16_t* to) {
    if (faults::Hit(faults::Point::Move)) return false;
    if (from == nullptr || to == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // Without MOVEFILE_REPLACE_EXISTING an existing target fails the move
    // with ERROR_ALREADY_EXISTS; write-through so the new name is on disk
    // when the call returns.
    return ::MoveFileExW(Wide(from), Wide(to), MOVEFILE_WRITE_THROUGH) != FALSE;
}

bool FileDelete(const char16_t* path) {
    if (faults::Hit(faults::Point::Delete)) return false;
    if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return ::DeleteFileW(Wide(path)) != FALSE;
}

bool PathExists(const char16_t* path) {
    if (faults::Hit(faults::Point::Attributes)) return false;
    if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return ::GetFileAttributesW(Wide(path)) != INVALID_FILE_ATTRIBUTES;
}

bool GetAttributes(const char16_t* path, FileAttributes* out) {
    if (faults::Hit(faults::Point::Attributes)) return false;
    if (path == nullptr || out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(Wide(path), GetFileExInfoStandard, &data)) return false;
    FileAttributes result;
    result.symlink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    result.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    result.size = result.directory ? 0
                                   : (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    *out = result;
    return true;
}

bool MakeDirectory(const char16_t* path, bool ownerOnly) {
    if (faults::Hit(faults::Point::CreateDir)) return false;
    if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    win32::OwnerOnlySecurity security;
    SECURITY_ATTRIBUTES* attributes = nullptr;
    if (ownerOnly) {
        attributes = security.get();
        if (attributes == nullptr) return false;
    }
    return ::CreateDirectoryW(Wide(path), attributes) != FALSE;
}

bool FlushDirectory(const char16_t* folder) {
    if (faults::Hit(faults::Point::FlushDir)) return false;
    if (folder == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // A folder's entries flush through a handle opened for writing with
    // backup semantics. Where that open is refused (a folder the caller may
    // not write, a file system without it) the entries are as durable as
    // they get; only a folder that is not there fails.
    win32::Handle handle(::CreateFileW(Wide(folder), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) {
        DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Fail(error);
        return true;
    }
    ::FlushFileBuffers(handle.get());
    return true;
}

bool ListDirectory(const char16_t* folder, std::vector<DirEntry>& out) {
    if (faults::Hit(faults::Point::ListDir)) return false;
    if (folder == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::u16string pattern(folder);
    if (!pattern.empty() && pattern.back() != u'\\' && pattern.back() != u'/') pattern.push_back(u'\\');
    pattern.push_back(u'*');
    WIN32_FIND_DATAW data{};
    HANDLE find = ::FindFirstFileW(Wide(pattern.c_str()), &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    // A drive's root lists no "." and ".."; the listing always starts with
    // them so callers can skip two entries everywhere.
    std::vector<DirEntry> entries;
    entries.push_back({u".", true});
    entries.push_back({u"..", true});
    DWORD error = ERROR_SUCCESS;
    do {
        std::u16string name(win32::U16(data.cFileName));
        if (name == u"." || name == u"..") continue;
        entries.push_back({std::move(name), (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (::FindNextFileW(find, &data));
    error = ::GetLastError();
    ::FindClose(find);
    if (error != ERROR_NO_MORE_FILES) return Fail(error);
    out = std::move(entries);
    return true;
}

bool LongPathName(std::u16string& path) {
    if (faults::Hit(faults::Point::Attributes)) return false;
    DWORD needed = ::GetLongPathNameW(Wide(path.c_str()), nullptr, 0);
    if (needed == 0) return false;
    std::u16string result(needed, u'\0');
    DWORD written = ::GetLongPathNameW(Wide(path.c_str()), Wide(result.data()), needed);
    if (written == 0 || written >= needed) return written == 0 ? false : Fail(ERROR_INSUFFICIENT_BUFFER);
    result.resize(written);
    path = std::move(result);
    return true;
}

}  // namespace zavik::platform
