// The debugger string channel. POSIX has none, so ZAVIK_DEBUG_OUTPUT names
// the sink: unset or empty, nothing; "stderr", file descriptor 2; otherwise a
// file that each record is appended to with a single write, so records from
// several threads or processes never interleave.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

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

}  // namespace

void DebugOutputA(const char* ansi) {
    if (ansi == nullptr) return;
    const char* sink = std::getenv("ZAVIK_DEBUG_OUTPUT");
    if (sink == nullptr || *sink == '\0') return;
    // The channel is silent: it must not disturb the caller's last error.
    int savedErrno = errno;
    size_t bytes = std::strlen(ansi);
    if (std::strcmp(sink, "stderr") == 0) {
        WriteRecord(STDERR_FILENO, ansi, bytes);
    } else {
        int fd = ::open(sink, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) {
            WriteRecord(fd, ansi, bytes);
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
