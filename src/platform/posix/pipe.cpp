// Tray pipe on POSIX: the named pipe "\\.\pipe\<name>" is a Unix stream
// socket at ROOT/run/zavik/pipe/<name>. The tray writes its reply and closes;
// the client reads until end of stream.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/posix/posix_util.h"

namespace zavik::platform {
namespace {

constexpr char16_t kTrayPipePrefix[] = u"CtxTrayIconPipe";

// The pipe's own name: everything after the last backslash. Empty when that
// name could leave the pipe folder or is not valid text.
std::u16string PipeLeafName(const char16_t* pipeName) {
    if (pipeName == nullptr) return {};
    std::u16string name(pipeName);
    size_t cut = name.find_last_of(u'\\');
    if (cut != std::u16string::npos) name.erase(0, cut + 1);
    if (name.empty() || name == u"." || name == u".." || name.find(u'/') != std::u16string::npos) return {};
    return name;
}

// Connects a non-blocking Unix stream socket to `path`. Returns the socket,
// or -1 with errno set (EAGAIN: the listener's backlog is full).
int ConnectUnix(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The connection that let a wait succeed, kept for the open that follows on
// the same thread. A second connection would make the tray answer twice, and
// the first answer would go to a closed socket.
struct HeldProbe {
    std::string path;
    int fd = -1;
    ~HeldProbe() { Drop(); }
    void Drop() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        path.clear();
    }
};

thread_local HeldProbe t_probe;

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string PipeSocketPath(const char16_t* pipeName) {
    std::string leaf;
    if (!posix::Utf16ToUtf8(PipeLeafName(pipeName), leaf) || leaf.empty()) return {};
    return RootPath() + "/run/zavik/pipe/" + leaf;
}

// The console-user file is the trust anchor for the identity: whoever can
// write it decides whose tray the library believes. It is therefore only
// read when it is a regular file owned by root or by the caller itself and
// writable by nobody else.
bool ConsoleAccountName(char16_t* buffer, uint32_t capacity) {
    if (buffer == nullptr || capacity == 0) {
        SetLastError(EINVAL);
        return false;
    }
    std::string path = RootPath() + "/run/zavik/console-user";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        SetLastError(errno);
        return false;
    }
    struct stat st {};
    bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                   (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    std::string text;
    if (trusted) {
        char chunk[256];
        for (;;) {
            ssize_t n = ::read(fd, chunk, sizeof(chunk));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(chunk, static_cast<size_t>(n));
            if (text.size() > 4096) break;  // one short line is all it may hold
        }
    }
    ::close(fd);
    if (!trusted) {
        SetLastError(EACCES);
        return false;
    }
    size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.resize(end);
    std::u16string name;
    if (text.empty() || text.find('\0') != std::string::npos || !posix::Utf8ToUtf16(text, name) ||
        name.size() + 1 > capacity) {
        SetLastError(EINVAL);
        return false;
    }
    std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(char16_t));
    return true;
}

bool PipeWait(const char16_t* pipeName, uint32_t timeoutMs) {
    t_probe.Drop();
    if (faults::Hit(faults::Point::PipeWait)) return false;
    std::string path = PipeSocketPath(pipeName);
    if (path.empty()) {
        SetLastError(ENOENT);
        return false;
    }
    // Probe with a connection: a full backlog is the only state worth
    // waiting for; a missing socket or listener fails now.
    int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        int fd = ConnectUnix(path);
        if (fd >= 0) {
            t_probe.path = std::move(path);
            t_probe.fd = fd;
            return true;
        }
        int error = errno;
        if (error != EAGAIN || NowMs() >= deadline) {
            SetLastError(error);
            return false;
        }
        ::usleep(10 * 1000);
    }
}

bool PipeOpen(const char16_t* pipeName, PipeHandle* out) {
    HeldProbe probe;
    std::swap(probe.path, t_probe.path);
    std::swap(probe.fd, t_probe.fd);
    if (faults::Hit(faults::Point::PipeOpen)) return false;
    if (out == nullptr) {
        SetLastError(EINVAL);
        return false;
    }
    std::u16string leaf = PipeLeafName(pipeName);
    std::string path = PipeSocketPath(pipeName);
    if (path.empty()) {
        SetLastError(ENOENT);
        return false;
    }
    int fd = -1;
    if (probe.fd >= 0 && probe.path == path) {
        std::swap(fd, probe.fd);
    } else {
        fd = ConnectUnix(path);
        if (fd < 0) {
            SetLastError(errno == EAGAIN ? kErrorPipeBusy : errno);
            return false;
        }
    }
    // Believe only the account's own tray (or root's): anyone else could
    // otherwise serve a forged identity under the account's pipe name.
    std::string account;
    if (leaf.compare(0, std::char_traits<char16_t>::length(kTrayPipePrefix), kTrayPipePrefix) == 0) {
        posix::Utf16ToUtf8(leaf.substr(std::char_traits<char16_t>::length(kTrayPipePrefix)), account);
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    bool allowed = false;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        if (cred.uid == 0) {
            allowed = true;
        } else if (!account.empty()) {
            passwd pw{};
            passwd* found = nullptr;
            char buf[4096];
            if (::getpwnam_r(account.c_str(), &pw, buf, sizeof(buf), &found) == 0 && found != nullptr &&
                found->pw_uid == cred.uid) {
                allowed = true;
            }
        }
    }
    if (!allowed) {
        ::close(fd);
        SetLastError(EACCES);
        return false;
    }
    *out = fd;
    return true;
}

bool PipeRead(PipeHandle pipe, void* buffer, uint32_t bytes, uint32_t* got, uint32_t timeoutMs) {
    if (faults::Hit(faults::Point::PipeRead)) return false;
    if (pipe == kNoPipe || (buffer == nullptr && bytes != 0) || got == nullptr) {
        SetLastError(EINVAL);
        return false;
    }
    int fd = static_cast<int>(pipe);
    auto* p = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    int64_t deadline = NowMs() + timeoutMs;
    while (done < bytes) {
        int64_t left = deadline - NowMs();
        if (left <= 0) {
            SetLastError(ETIMEDOUT);
            return false;
        }
        pollfd pfd{fd, POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0) {
            if (errno == EINTR) continue;
            SetLastError(errno);
            return false;
        }
        if (ready == 0) continue;  // the deadline check above ends it
        ssize_t n = ::recv(fd, p + done, bytes - done, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            SetLastError(errno);
            return false;
        }
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    // A stream cannot carry an empty message: a tray that closes without
    // writing is a broken pipe, as ReadFile reports it on Windows.
    if (done == 0 && bytes != 0) {
        SetLastError(EPIPE);
        return false;
    }
    *got = done;
    return true;
}

void PipeClose(PipeHandle pipe) {
    if (pipe != kNoPipe) ::close(static_cast<int>(pipe));
}

}  // namespace zavik::platform
