// What the library takes from its environment. The variables relocate the
// machine's folders (ZAVIK_ROOT), the per-user folders (HOME, XDG_*), the
// temporary folder (TMPDIR) and the debug output (ZAVIK_DEBUG_OUTPUT): in a
// process that acts for someone other than the user who started it, that
// user would choose which settings are believed, which service program is
// started and where root writes its logs.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_platform.h"
#include "platform/posix/posix_util.h"

namespace zavik::platform {

namespace posix {

// Set-user-ID and set-group-ID programs (the kernel's secure mode, which
// secure_getenv honours) and processes that changed only their effective ids
// run for someone else than their environment's author.
bool EnvironmentUntrusted() {
    return ::getuid() != ::geteuid() || ::getgid() != ::getegid();
}

const char* TrustedGetenv(const char* name) {
    if (EnvironmentUntrusted()) return nullptr;
    return ::secure_getenv(name);
}

std::string Env(const char* name) {
    const char* value = TrustedGetenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace posix

namespace {

// Why root must not use `root` (empty: it may). Every folder from the root
// up must be root's, and none may let others write, except with the sticky
// bit above the root (as /tmp): there nobody else can rename root's folder.
std::string WhyRootRefuses(const std::string& root) {
    if (root.empty() || root[0] != '/') return "is not an absolute path";
    for (std::string path = root;; path = path.substr(0, path.rfind('/'))) {
        const std::string shown = path.empty() ? "/" : path;
        struct stat st {};
        if (::lstat(shown.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return shown + " is not a folder";
        if (st.st_uid != 0) return shown + " is not owned by root";
        bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (othersWrite && (path == root || (st.st_mode & S_ISVTX) == 0)) {
            return shown + " is writable by group or others";
        }
        if (path.empty()) return {};
    }
}

// One trace record per refused value, in the trace's own shape; the
// platform sits below the trace, so it writes to the channel itself.
void TraceRefusedRoot(const std::string& value, const std::string& why) {
    static std::mutex mutex;
    static std::string lastRefused;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (lastRefused == value) return;
        lastRefused = value;
    }
    SystemTime now {};
    if (!LocalTime(&now)) now = SystemTime{};
    std::string record = "[FILE=environment.cpp LINE=" + std::to_string(__LINE__) + " TIME=" +
                         std::to_string(now.year) + "-" + std::to_string(now.month) + "-" + std::to_string(now.day) +
                         " " + std::to_string(now.hour) + ":" + std::to_string(now.minute) + ":" +
                         std::to_string(now.second) + " LEVEL=4]\n\tZavikCore--> ZAVIK_ROOT ignored: " + why +
                         "\n\n";
    DebugOutputA(record.c_str());
}

}  // namespace

std::string RootPath() {
    std::string root = posix::Env("ZAVIK_ROOT");
    while (!root.empty() && root.back() == '/') root.pop_back();
    if (root.empty() || ::geteuid() != 0) return root;
    // Root resolves the name once and uses that: a link in it could be
    // turned elsewhere after the check.
    char resolved[PATH_MAX];
    std::string why;
    if (::realpath(root.c_str(), resolved) == nullptr) {
        why = root + " cannot be resolved";
    } else {
        why = WhyRootRefuses(resolved);
    }
    if (why.empty()) return std::string(resolved) == "/" ? std::string() : std::string(resolved);
    TraceRefusedRoot(root, why);
    return {};
}

}  // namespace zavik::platform
