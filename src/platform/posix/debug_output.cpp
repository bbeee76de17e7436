// The debugger string channel. POSIX has none, so ZAVIK_DEBUG_OUTPUT names
// the sink: unset or empty, nothing; "stderr", file descriptor 2; otherwise a
// file that each record is appended to with a single write, so records from
// several threads or processes never interleave.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_util.h"

namespace zavik::platform {

namespace {

void WriteRecord(int fd, const char* data, size_t bytes) {
    while (bytes > 0) {
        ssize_t n = ::write(fd, data, bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        bytes -= static_cast<size_t>(n);
    }
}

// Root appends only to its own regular file with no other name, and never
// through a link: the name comes from an environment someone else may have
// written, and the records would land in whatever file it names.
bool SinkAllowed(int fd) {
    if (::geteuid() != 0) return true;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1;
}

}  // namespace

void DebugOutputA(const char* ansi) {
    if (ansi == nullptr) return;
    const char* sink = posix::TrustedGetenv("ZAVIK_DEBUG_OUTPUT");
    if (sink == nullptr || *sink == '\0') return;
    // The channel is silent: it must not disturb the caller's last error.
    int savedErrno = errno;
    size_t bytes = std::strlen(ansi);
    if (std::strcmp(sink, "stderr") == 0) {
        WriteRecord(STDERR_FILENO, ansi, bytes);
    } else {
        int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY;
        if (::geteuid() == 0) flags |= O_NOFOLLOW | O_NONBLOCK;  // a FIFO there must not hang root
        int fd = ::open(sink, flags, 0600);
        if (fd >= 0) {
            if (SinkAllowed(fd)) WriteRecord(fd, ansi, bytes);
            ::close(fd);
        }
    }
    errno = savedErrno;
}

void DebugOutputW(const char16_t* text) {
    if (text == nullptr) return;
    int saved = LastError();
    std::string ansi;
    if (Utf16ToAnsi(text, ansi)) DebugOutputA(ansi.c_str());
    SetLastError(saved);
}

}  // namespace zavik::platform
