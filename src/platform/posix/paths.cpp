// Name-level file services: moves, deletion, attributes, folders, listings.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/posix/posix_util.h"

namespace zavik::platform {

using posix::Fail;

bool MoveNoReplace(const char16_t* from, const char16_t* to) {
    if (faults::Hit(faults::Point::Move)) return false;
    std::string src, dst;
    if (!posix::PathToNative(from, src) || !posix::PathToNative(to, dst)) return false;
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return Fail();
    // File systems without RENAME_NOREPLACE: a hard link also refuses an
    // existing target atomically. Only plain files can be moved this way.
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) return Fail();
    if (!S_ISREG(st.st_mode)) return Fail(EINVAL);
    if (::link(src.c_str(), dst.c_str()) != 0) return Fail();
    if (::unlink(src.c_str()) != 0) {
        int error = errno;
        ::unlink(dst.c_str());
        return Fail(error);
    }
    return true;
}

bool FileDelete(const char16_t* path) {
    if (faults::Hit(faults::Point::Delete)) return false;
    std::string native;
    if (!posix::PathToNative(path, native)) return false;
    if (::unlink(native.c_str()) != 0) return Fail();
    return true;
}

bool PathExists(const char16_t* path) {
    if (faults::Hit(faults::Point::Attributes)) return false;
    std::string native;
    if (!posix::PathToNative(path, native)) return false;
    // A symbolic link is a name that exists, whether or not its target does.
    struct stat st {};
    if (::lstat(native.c_str(), &st) != 0) return Fail();
    return true;
}

bool GetAttributes(const char16_t* path, FileAttributes* out) {
    if (faults::Hit(faults::Point::Attributes)) return false;
    if (out == nullptr) return Fail(EINVAL);
    std::string native;
    if (!posix::PathToNative(path, native)) return false;
    struct stat st {};
    if (::lstat(native.c_str(), &st) != 0) return Fail();
    FileAttributes result;
    result.symlink = S_ISLNK(st.st_mode);
    // Kind and size are the target's; a dangling link reports neither.
    if (result.symlink && ::stat(native.c_str(), &st) != 0) {
        *out = result;
        return true;
    }
    result.directory = S_ISDIR(st.st_mode);
    result.size = result.directory ? 0 : static_cast<uint64_t>(st.st_size);
    *out = result;
    return true;
}

bool MakeDirectory(const char16_t* path, bool ownerOnly) {
    if (faults::Hit(faults::Point::CreateDir)) return false;
    std::string native;
    if (!posix::PathToNative(path, native)) return false;
    // EEXIST is kErrorAlreadyExists.
    if (::mkdir(native.c_str(), ownerOnly ? 0700 : 0777) != 0) return Fail();
    return true;
}

bool FlushDirectory(const char16_t* folder) {
    if (faults::Hit(faults::Point::FlushDir)) return false;
    std::string native;
    if (!posix::PathToNative(folder, native)) return false;
    int fd = ::open(native.empty() ? "." : native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail();
    int rc = ::fsync(fd);
    int error = errno;
    ::close(fd);
    // Some file systems cannot sync a folder; their entries are as durable
    // as they will get.
    if (rc != 0 && error != EINVAL && error != EROFS) return Fail(error);
    return true;
}

bool ListDirectory(const char16_t* folder, std::vector<DirEntry>& out) {
    if (faults::Hit(faults::Point::ListDir)) return false;
    std::string native;
    if (!posix::PathToNative(folder, native)) return false;
    int dirFd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return Fail();
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
        int error = errno;
        ::close(dirFd);
        return Fail(error);
    }
    std::vector<DirEntry> entries;
    entries.push_back({u".", true});
    entries.push_back({u"..", true});
    int error = 0;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        DirEntry item;
        // A name that is not UTF-8 cannot be named by the core either.
        if (!posix::Utf8ToUtf16(entry->d_name, std::strlen(entry->d_name), item.name)) continue;
        if (entry->d_type == DT_DIR) {
            item.directory = true;
        } else if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            struct stat st {};
            item.directory = ::fstatat(dirFd, entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back(std::move(item));
    }
    ::closedir(dir);
    if (error != 0) return Fail(error);
    out = std::move(entries);
    return true;
}

bool LongPathName(std::u16string& path) {
    if (faults::Hit(faults::Point::Attributes)) return false;
    std::string native;
    if (!posix::PathToNative(path.c_str(), native)) return false;
    // There are no short names on POSIX; like GetLongPathName the call
    // fails for a path that does not exist.
    struct stat st {};
    if (::lstat(native.c_str(), &st) != 0) return Fail();
    return true;
}

}  // namespace zavik::platform
