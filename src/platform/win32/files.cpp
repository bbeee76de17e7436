// File services on CreateFileW and friends. Share modes are real here: a
// second open that conflicts with a handle's sharing fails with
// ERROR_SHARING_VIOLATION (32), across processes too.
#include <string>

#include "platform/faults.h"
#include "platform/win32/win32_util.h"

namespace zavik::platform {

using win32::Fail;

namespace {

HANDLE H(const File& file) { return reinterpret_cast<HANDLE>(file.Native()); }

void CloseNative(intptr_t handle) {
    if (handle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

bool OpenNative(const wchar_t* wide, const char* ansi, uint32_t access, uint32_t share,
                Disposition disposition, File& out, uint32_t flags) {
    DWORD desired = 0;
    if (access & kAccessRead) desired |= GENERIC_READ;
    if (access & kAccessWrite) {
        // Append-only writers get FILE_APPEND_DATA without FILE_WRITE_DATA, so
        // every write lands at the end whatever the file position.
        desired |= (flags & kOpenAppend) ? (FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE |
                                            READ_CONTROL | FILE_WRITE_EA)
                                         : GENERIC_WRITE;
    }
    if (desired == 0) return Fail(ERROR_INVALID_PARAMETER);
    DWORD shareMode = 0;
    if (share & kShareRead) shareMode |= FILE_SHARE_READ;
    if (share & kShareWrite) shareMode |= FILE_SHARE_WRITE;
    if (share & kShareDelete) shareMode |= FILE_SHARE_DELETE;
    DWORD creation = OPEN_EXISTING;
    switch (disposition) {
        case Disposition::OpenExisting: creation = OPEN_EXISTING; break;
        case Disposition::OpenAlways: creation = OPEN_ALWAYS; break;
        case Disposition::CreateAlways: creation = CREATE_ALWAYS; break;
        case Disposition::CreateNew: creation = CREATE_NEW; break;
    }
    // Truncating needs write access, as on POSIX.
    if (creation == CREATE_ALWAYS && !(access & kAccessWrite)) return Fail(ERROR_ACCESS_DENIED);
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    if (flags & kOpenNoFollow) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
    win32::OwnerOnlySecurity ownerOnly;
    SECURITY_ATTRIBUTES* security = nullptr;
    if (flags & kOpenOwnerOnly) {
        security = ownerOnly.get();
        if (security == nullptr) return false;
    }
    HANDLE handle = wide != nullptr
                        ? ::CreateFileW(wide, desired, shareMode, security, creation, attributes, nullptr)
                        : ::CreateFileA(ansi, desired, shareMode, security, creation, attributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    if (flags & kOpenNoFollow) {
        // Opened without following: a link at the name is refused, not used.
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(handle, &info)) {
            DWORD error = ::GetLastError();
            ::CloseHandle(handle);
            return Fail(error);
        }
        if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            ::CloseHandle(handle);
            return Fail(ERROR_CANT_RESOLVE_FILENAME);
        }
    }
    out.Adopt(reinterpret_cast<intptr_t>(handle));
    return true;
}

}  // namespace

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalid; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        CloseNative(handle_);
        handle_ = other.handle_;
        other.handle_ = kInvalid;
    }
    return *this;
}

File::~File() { CloseNative(handle_); }

void File::Adopt(intptr_t handle) {
    CloseNative(handle_);
    handle_ = handle;
}

bool FileOpen(const char16_t* path, uint32_t access, uint32_t share, Disposition disposition, File& out,
              uint32_t flags) {
    if (faults::Hit(faults::Point::FileOpen)) return false;
    if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return OpenNative(win32::Wide(path), nullptr, access, share, disposition, out, flags);
}

bool FileOpenAnsi(const char* path, uint32_t access, uint32_t share, Disposition disposition, File& out,
                  uint32_t flags) {
    if (faults::Hit(faults::Point::FileOpen)) return false;
    if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return OpenNative(nullptr, path, access, share, disposition, out, flags);
}

bool FileRead(File& file, void* buffer, uint32_t bytes, uint32_t* got) {
    if (faults::Hit(faults::Point::FileRead)) return false;
    if (!file.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
    if (buffer == nullptr && bytes != 0) return Fail(ERROR_INVALID_PARAMETER);
    auto* dst = static_cast<char*>(buffer);
    uint32_t total = 0;
    while (total < bytes) {
        DWORD n = 0;
        if (!::ReadFile(H(file), dst + total, bytes - total, &n, nullptr)) return false;
        if (n == 0) break;
        total += n;
    }
    if (got != nullptr) *got = total;
    return true;
}

bool FileWrite(File& file, const void* buffer, uint32_t bytes) {
    if (faults::Hit(faults::Point::FileWrite)) return false;
    if (!file.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
    if (buffer == nullptr && bytes != 0) return Fail(ERROR_INVALID_PARAMETER);
    const auto* src = static_cast<const char*>(buffer);
    uint32_t total = 0;
    while (total < bytes) {
        DWORD n = 0;
        if (!::WriteFile(H(file), src + total, bytes - total, &n, nullptr)) return false;
        if (n == 0) return Fail(ERROR_WRITE_FAULT);
        total += n;
    }
    return true;
}

bool FileSeek(File& file, uint64_t offset) {
    if (faults::Hit(faults::Point::FileSeek)) return false;
    if (!file.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
    if (offset > static_cast<uint64_t>(INT64_MAX)) return Fail(ERROR_INVALID_PARAMETER);
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    return ::SetFilePointerEx(H(file), to, nullptr, FILE_BEGIN) != FALSE;
}

bool FileSize(File& file, uint64_t* size) {
    if (faults::Hit(faults::Point::FileSize)) return false;
    if (!file.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
    if (size == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    LARGE_INTEGER value;
    if (!::GetFileSizeEx(H(file), &value)) return false;
    *size = static_cast<uint64_t>(value.QuadPart);
    return true;
}

bool FileFlush(File& file) {
    if (faults::Hit(faults::Point::FileFlush)) return false;
    if (!file.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
    if (::FlushFileBuffers(H(file))) return true;
    // A read-only handle cannot be flushed (access denied), and nothing was
    // written through it that would need to be.
    return ::GetLastError() == ERROR_ACCESS_DENIED;
}

// Windows files have no permission bits; their access comes from the
// folder's inherited DACL (or the owner-only one given at creation).
bool FileGetMode(File& file, uint32_t* mode) {
    if (faults::Hit(faults::Point::FileMode)) return false;
    if (!file.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
    if (mode == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *mode = 0600;
    return true;
}

bool FileSetMode(File& file, uint32_t /*mode*/) {
    if (faults::Hit(faults::Point::FileMode)) return false;
    if (!file.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
    return true;
}

bool FileClose(File& file) {
    if (faults::Hit(faults::Point::FileClose)) {
        // The handle is gone either way, as after a failed CloseHandle.
        DWORD error = ::GetLastError();
        file.Adopt(-1);
        return Fail(error);
    }
    if (!file.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
    return ::CloseHandle(reinterpret_cast<HANDLE>(file.Release())) != FALSE;
}

}  // namespace zavik::platform
