// File services on CreateFileW and friends. Share modes are real here: a
// second open that conflicts with a handle's sharing fails with
// ERROR_SHARING_VIOLATION (32), across processes too.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/faults.h"
#include "platform/win32/win32_util.h"

namespace zavik::platform {

using win32::Fail;

namespace {

HANDLE H(const File& file) { return reinterpret_cast<HANDLE>(file.Native()); }

// Early write-back. Windows has no request to start writing back part of a
// file without waiting for it, and the lazy writer starts late, so a file
// written at full speed meets its final FlushFileBuffers with everything
// still dirty. A flush on a thread of its own, once enough was written since
// the last one began, does the same as the POSIX request: the writer goes
// on while what it wrote so far reaches the disk. One such flush per handle
// at a time; closing or flushing the handle waits for it. A write-back error
// is reported once by the system, possibly to that flush: FileFlush reports
// it then, so the final flush stays the durability point.
constexpr uint64_t kWriteBackBytes = 4u << 20;  // measured best of 1, 2, 4 and 8 MiB under Wine

struct WriteBack {
    uint64_t unflushed = 0;
    std::atomic<bool> busy{false};
    std::atomic<DWORD> error{0};  // the first failed flush's
    std::thread worker;
};

std::mutex& WriteBackLock() {
    static std::mutex* lock = new std::mutex;  // never destroyed: closes may run at exit
    return *lock;
}
std::unordered_map<HANDLE, std::unique_ptr<WriteBack>>& WriteBacks() {
    static auto* map = new std::unordered_map<HANDLE, std::unique_ptr<WriteBack>>;
    return *map;
}

// Waits for the handle's write-back and forgets it; its error, 0 if none.
DWORD FinishWriteBack(HANDLE handle) {
    std::unique_ptr<WriteBack> done;
    {
        std::lock_guard<std::mutex> guard(WriteBackLock());
        auto& map = WriteBacks();
        auto it = map.find(handle);
        if (it == map.end()) return 0;
        done = std::move(it->second);
        map.erase(it);
    }
    if (done->worker.joinable()) done->worker.join();
    return done->error;
}

void CloseNative(intptr_t handle) {
    if (handle == -1) return;
    FinishWriteBack(reinterpret_cast<HANDLE>(handle));
    ::CloseHandle(reinterpret_cast<HANDLE>(handle));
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
    if (handle == INVALID_HANDLE_VALUE) return false;  // a folder: ERROR_ACCESS_DENIED
    // Only regular files hold documents: a pipe, console or device name is
    // refused (CreateFile on them does not block, so this can come after).
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        ::CloseHandle(handle);
        return Fail(static_cast<DWORD>(kErrorNotRegular));
    }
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
    const DWORD writeBack = FinishWriteBack(H(file));
    if (::FlushFileBuffers(H(file))) return writeBack == 0 || Fail(writeBack);
    // A read-only handle cannot be flushed (access denied), and nothing was
    // written through it that would need to be.
    return ::GetLastError() == ERROR_ACCESS_DENIED;
}

bool FileStartWriteBack(File& file, uint64_t, uint64_t bytes) {
    if (faults::Hit(faults::Point::WriteBack)) return false;
    if (!file.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
    const HANDLE handle = H(file);
    std::lock_guard<std::mutex> guard(WriteBackLock());
    std::unique_ptr<WriteBack>& state = WriteBacks()[handle];
    if (!state) state = std::make_unique<WriteBack>();
    state->unflushed += bytes;
    if (state->unflushed < kWriteBackBytes || state->busy) return true;
    if (state->worker.joinable()) state->worker.join();  // finished: busy is false
    state->unflushed = 0;
    state->busy = true;
    try {
        state->worker = std::thread([handle, shared = state.get()] {
            if (!::FlushFileBuffers(handle) && shared->error == 0) shared->error = ::GetLastError();
            shared->busy = false;
        });
    } catch (const std::system_error&) {
        state->busy = false;  // no thread: the final flush does all the work
    }
    return true;
}

// The cache manager drops the pages of a file once its last handle goes.
void FileDropCache(File&, uint64_t, uint64_t) {}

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

namespace {

constexpr int64_t kUnixEpochTicks = 116444736000000000;  // FILETIME of 1970-01-01

int64_t Nanoseconds(LARGE_INTEGER ticks) { return (ticks.QuadPart - kUnixEpochTicks) * 100; }
int64_t Nanoseconds(FILETIME ft) {
    LARGE_INTEGER ticks;
    ticks.LowPart = ft.dwLowDateTime;
    ticks.HighPart = static_cast<LONG>(ft.dwHighDateTime);
    return Nanoseconds(ticks);
}
FILETIME FileTime(int64_t ns) {
    // Rounded down to the 100 ns FILETIME resolution.
    int64_t ticks = (ns >= 0 ? ns / 100 : -((-ns + 99) / 100)) + kUnixEpochTicks;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
    return ft;
}

bool QueryHandle(HANDLE handle, FileFacts* out) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) return false;
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) return false;
    FileFacts facts;
    facts.volume = info.dwVolumeSerialNumber;
    facts.fileId = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    facts.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    facts.changeTime = Nanoseconds(basic.ChangeTime);
    facts.modifyTime = Nanoseconds(info.ftLastWriteTime);
    facts.accessTime = Nanoseconds(info.ftLastAccessTime);
    facts.links = info.nNumberOfLinks;
    // Owner, group and mode stay 0: Windows files carry access in their DACL.
    *out = facts;
    return true;
}

}  // namespace

bool FileQuery(File& file, FileFacts* out) {
    if (faults::Hit(faults::Point::FileQuery)) return false;
    if (!file.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
    if (out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return QueryHandle(H(file), out);
}

bool PathQuery(const char16_t* path, FileFacts* out) {
    if (faults::Hit(faults::Point::FileQuery)) return false;
    if (path == nullptr || out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // Attributes only, sharing everything, following a link as an open does.
    win32::Handle handle(::CreateFileW(win32::Wide(path), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) return false;
    return QueryHandle(handle.get(), out);
}

// Ownership is not carried on Windows (FileQuery reports 0): a result keeps
// the owner and the inherited rules of its folder.
bool FileSetOwner(File& file, uint32_t /*owner*/, uint32_t /*group*/) {
    if (faults::Hit(faults::Point::FileOwner)) return false;
    if (!file.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
    return true;
}

bool FileSetTimes(File& file, int64_t accessTime, int64_t modifyTime) {
    if (faults::Hit(faults::Point::FileTimes)) return false;
    if (!file.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
    FILETIME access = FileTime(accessTime), modify = FileTime(modifyTime);
    return ::SetFileTime(H(file), nullptr, &access, &modify) != FALSE;
}

bool FileLock(File& file, bool exclusive, uint32_t timeoutMs) {
    if (faults::Hit(faults::Point::FileLock)) return false;
    if (!file.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
    // One byte far past any end of file: a lock on content would make other
    // readers' reads fail, while this one only meets other lockers.
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    const ULONGLONG start = ::GetTickCount64();
    DWORD pause = 1;
    for (;;) {
        OVERLAPPED at{};
        at.Offset = 0xFFFFFFFE;
        at.OffsetHigh = 0x7FFFFFFF;
        if (::LockFileEx(H(file), flags, 0, 1, 0, &at)) return true;
        DWORD error = ::GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) return false;
        if (::GetTickCount64() - start >= timeoutMs) return Fail(static_cast<DWORD>(kErrorLocked));
        ::Sleep(pause);
        if (pause < 50) pause *= 2;
    }
}

bool FileClose(File& file) {
    if (faults::Hit(faults::Point::FileClose)) {
        // The handle is gone either way, as after a failed CloseHandle.
        DWORD error = ::GetLastError();
        file.Adopt(-1);
        return Fail(error);
    }
    if (!file.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
    FinishWriteBack(H(file));
    return ::CloseHandle(reinterpret_cast<HANDLE>(file.Release())) != FALSE;
}

}  // namespace zavik::platform
