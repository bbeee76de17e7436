// File services with the Win32 vocabulary. Share modes are accepted and
// ignored: POSIX has no mandatory sharing, so they only document intent.
// Every descriptor is opened close-on-exec.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/posix/posix_util.h"

namespace zavik::platform {

using posix::Fail;

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalid; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
        handle_ = other.handle_;
        other.handle_ = kInvalid;
    }
    return *this;
}

File::~File() {
    if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
}

void File::Adopt(intptr_t handle) {
    if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
    handle_ = handle;
}

namespace {

int Fd(const File& file) { return static_cast<int>(file.Native()); }

int64_t Nanoseconds(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct timespec Timespec(int64_t ns) {
    struct timespec t {};
    t.tv_sec = static_cast<time_t>(ns / 1000000000);
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    if (t.tv_nsec < 0) {
        t.tv_nsec += 1000000000;
        t.tv_sec -= 1;
    }
    return t;
}

void ToFacts(const struct stat& st, FileFacts* out) {
    out->volume = static_cast<uint64_t>(st.st_dev);
    out->fileId = static_cast<uint64_t>(st.st_ino);
    out->size = static_cast<uint64_t>(st.st_size);
    out->changeTime = Nanoseconds(st.st_ctim);
    out->modifyTime = Nanoseconds(st.st_mtim);
    out->accessTime = Nanoseconds(st.st_atim);
    out->owner = static_cast<uint32_t>(st.st_uid);
    out->group = static_cast<uint32_t>(st.st_gid);
    out->mode = static_cast<uint32_t>(st.st_mode & 07777);
    out->links = static_cast<uint32_t>(st.st_nlink);
}

bool OpenNative(const char* path, uint32_t access, Disposition disposition, File& out, uint32_t flags) {
    // Non-blocking for the open itself: opening a FIFO or a device would
    // otherwise wait for its other end forever. Cleared once the descriptor
    // is known to be a regular file.
    int oflags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    switch (access & kAccessReadWrite) {
        case kAccessRead: oflags |= O_RDONLY; break;
        case kAccessWrite: oflags |= O_WRONLY; break;
        case kAccessReadWrite: oflags |= O_RDWR; break;
        default: return Fail(EINVAL);
    }
    switch (disposition) {
        case Disposition::OpenExisting: break;
        case Disposition::OpenAlways: oflags |= O_CREAT; break;
        case Disposition::CreateAlways: oflags |= O_CREAT | O_TRUNC; break;
        case Disposition::CreateNew: oflags |= O_CREAT | O_EXCL; break;
    }
    if (flags & kOpenNoFollow) oflags |= O_NOFOLLOW;
    if (flags & kOpenAppend) oflags |= O_APPEND;
    // Truncating needs write access on POSIX; Windows refuses it the same way.
    if ((oflags & O_TRUNC) && !(access & kAccessWrite)) return Fail(EACCES);
    mode_t mode = (flags & kOpenOwnerOnly) ? 0600 : 0666;
    int fd;
    do {
        fd = ::open(path, oflags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail();
    // CreateFile refuses a folder; so do we, rather than hand out a handle
    // whose reads fail later. Only regular files hold documents.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int error = errno;
        if (st.st_mode != 0) error = S_ISDIR(st.st_mode) ? EISDIR : kErrorNotRegular;
        ::close(fd);
        return Fail(error);
    }
    // Of the flags F_SETFL changes, this open set only these two: one call,
    // without reading them back first.
    if (::fcntl(fd, F_SETFL, oflags & O_APPEND) != 0) {
        int error = errno;
        ::close(fd);
        return Fail(error);
    }
    out.Adopt(fd);
    return true;
}

}  // namespace

bool FileOpen(const char16_t* path, uint32_t access, uint32_t /*share*/, Disposition disposition, File& out,
              uint32_t flags) {
    if (faults::Hit(faults::Point::FileOpen)) return false;
    std::string native;
    if (!posix::PathToNative(path, native)) return false;
    return OpenNative(native.c_str(), access, disposition, out, flags);
}

bool FileOpenAnsi(const char* path, uint32_t access, uint32_t /*share*/, Disposition disposition, File& out,
                  uint32_t flags) {
    if (faults::Hit(faults::Point::FileOpen)) return false;
    if (path == nullptr) return Fail(EINVAL);
    // POSIX names are bytes: an ANSI name is used as it stands.
    return OpenNative(path, access, disposition, out, flags);
}

bool FileRead(File& file, void* buffer, uint32_t bytes, uint32_t* got) {
    if (faults::Hit(faults::Point::FileRead)) return false;
    if (!file.IsOpen()) return Fail(EBADF);
    if (buffer == nullptr && bytes != 0) return Fail(EINVAL);
    auto* dst = static_cast<char*>(buffer);
    uint32_t total = 0;
    while (total < bytes) {
        ssize_t n = ::read(Fd(file), dst + total, bytes - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail();
        }
        if (n == 0) break;
        total += static_cast<uint32_t>(n);
    }
    if (got != nullptr) *got = total;
    return true;
}

bool FileWrite(File& file, const void* buffer, uint32_t bytes) {
    if (faults::Hit(faults::Point::FileWrite)) return false;
    if (!file.IsOpen()) return Fail(EBADF);
    if (buffer == nullptr && bytes != 0) return Fail(EINVAL);
    const auto* src = static_cast<const char*>(buffer);
    uint32_t total = 0;
    while (total < bytes) {
        ssize_t n = ::write(Fd(file), src + total, bytes - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail();
        }
        if (n == 0) return Fail(EIO);
        total += static_cast<uint32_t>(n);
    }
    return true;
}

bool FileSeek(File& file, uint64_t offset) {
    if (faults::Hit(faults::Point::FileSeek)) return false;
    if (!file.IsOpen()) return Fail(EBADF);
    if (offset > static_cast<uint64_t>(INT64_MAX)) return Fail(EINVAL);
    if (::lseek(Fd(file), static_cast<off_t>(offset), SEEK_SET) < 0) return Fail();
    return true;
}

bool FileSize(File& file, uint64_t* size) {
    if (faults::Hit(faults::Point::FileSize)) return false;
    if (!file.IsOpen()) return Fail(EBADF);
    if (size == nullptr) return Fail(EINVAL);
    struct stat st {};
    if (::fstat(Fd(file), &st) != 0) return Fail();
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool FileFlush(File& file) {
    if (faults::Hit(faults::Point::FileFlush)) return false;
    if (!file.IsOpen()) return Fail(EBADF);
    if (::fsync(Fd(file)) != 0) return Fail();
    return true;
}

bool FileStartWriteBack(File& file, uint64_t offset, uint64_t bytes) {
    if (faults::Hit(faults::Point::WriteBack)) return false;
    if (!file.IsOpen()) return Fail(EBADF);
    if (offset > static_cast<uint64_t>(INT64_MAX) || bytes > static_cast<uint64_t>(INT64_MAX) - offset) {
        return Fail(EINVAL);
    }
#if defined(__linux__)
    if (::sync_file_range(Fd(file), static_cast<off_t>(offset), static_cast<off_t>(bytes),
                          SYNC_FILE_RANGE_WRITE) != 0) {
        // A file system or kernel without the request: the final flush does
        // all the work, as elsewhere. Real write errors (EIO, ENOSPC) count.
        if (errno == ENOSYS || errno == EINVAL || errno == ESPIPE || errno == EOPNOTSUPP) return true;
        return Fail();
    }
#endif
    return true;
}

void FileDropCache(File& file, uint64_t offset, uint64_t bytes) {
    if (!file.IsOpen() || offset > static_cast<uint64_t>(INT64_MAX) ||
        bytes > static_cast<uint64_t>(INT64_MAX) - offset) {
        return;
    }
    (void)::posix_fadvise(Fd(file), static_cast<off_t>(offset), static_cast<off_t>(bytes),
                          POSIX_FADV_DONTNEED);
}

bool FileGetMode(File& file, uint32_t* mode) {
    if (faults::Hit(faults::Point::FileMode)) return false;
    if (!file.IsOpen()) return Fail(EBADF);
    if (mode == nullptr) return Fail(EINVAL);
    struct stat st {};
    if (::fstat(Fd(file), &st) != 0) return Fail();
    *mode = static_cast<uint32_t>(st.st_mode & 07777);
    return true;
}

bool FileSetMode(File& file, uint32_t mode) {
    if (faults::Hit(faults::Point::FileMode)) return false;
    if (!file.IsOpen()) return Fail(EBADF);
    if (::fchmod(Fd(file), static_cast<mode_t>(mode & 07777)) != 0) return Fail();
    return true;
}

bool FileQuery(File& file, FileFacts* out) {
    if (faults::Hit(faults::Point::FileQuery)) return false;
    if (!file.IsOpen()) return Fail(EBADF);
    if (out == nullptr) return Fail(EINVAL);
    struct stat st {};
    if (::fstat(Fd(file), &st) != 0) return Fail();
    ToFacts(st, out);
    return true;
}

bool PathQuery(const char16_t* path, FileFacts* out) {
    if (faults::Hit(faults::Point::FileQuery)) return false;
    if (out == nullptr) return Fail(EINVAL);
    std::string native;
    if (!posix::PathToNative(path, native)) return false;
    struct stat st {};
    if (::stat(native.c_str(), &st) != 0) return Fail();
    ToFacts(st, out);
    return true;
}

bool FileSetOwner(File& file, uint32_t owner, uint32_t group) {
    if (faults::Hit(faults::Point::FileOwner)) return false;
    if (!file.IsOpen()) return Fail(EBADF);
    if (::fchown(Fd(file), static_cast<uid_t>(owner), static_cast<gid_t>(group)) != 0) return Fail();
    return true;
}

bool FileSetTimes(File& file, int64_t accessTime, int64_t modifyTime) {
    if (faults::Hit(faults::Point::FileTimes)) return false;
    if (!file.IsOpen()) return Fail(EBADF);
    const struct timespec times[2] = {Timespec(accessTime), Timespec(modifyTime)};
    if (::futimens(Fd(file), times) != 0) return Fail();
    return true;
}

bool FileLock(File& file, bool exclusive, uint32_t timeoutMs) {
    if (faults::Hit(faults::Point::FileLock)) return false;
    if (!file.IsOpen()) return Fail(EBADF);
    const int operation = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    // Polled rather than blocking, so a holder that never lets go cannot
    // hang the caller.
    struct timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    uint32_t pause = 1;
    for (;;) {
        if (::flock(Fd(file), operation) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return Fail();
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t elapsedMs = (Nanoseconds(now) - Nanoseconds(start)) / 1000000;
        if (elapsedMs >= static_cast<int64_t>(timeoutMs)) return Fail(kErrorLocked);
        ::usleep(pause * 1000);
        if (pause < 50) pause *= 2;
    }
}

bool FileClose(File& file) {
    if (faults::Hit(faults::Point::FileClose)) {
        // The handle is gone either way, as after a failed CloseHandle.
        int error = LastError();
        file.Adopt(-1);
        return Fail(error);
    }
    if (!file.IsOpen()) return Fail(EBADF);
    // After close() the descriptor is released even when it reports an
    // error (EINTR included on Linux), so it is never closed twice.
    int fd = static_cast<int>(file.Release());
    if (::close(fd) != 0 && errno != EINTR) return Fail();
    return true;
}

}  // namespace zavik::platform
