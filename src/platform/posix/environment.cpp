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

namespace {

struct Ids {
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
};

Ids CurrentIds() {
    Ids ids;
    ::getresuid(&ids.ruid, &ids.euid, &ids.suid);
    ::getresgid(&ids.rgid, &ids.egid, &ids.sgid);
    return ids;
}

// Set-user-ID and set-group-ID programs (the kernel's secure mode, which
// secure_getenv honours) and processes that changed only their effective ids
// run for someone else than their environment's author.
const char* GetenvFor(const Ids& ids, const char* name) {
    if (ids.ruid != ids.euid || ids.rgid != ids.egid) return nullptr;
    return ::secure_getenv(name);
}

}  // namespace

const char* TrustedGetenv(const char* name) { return GetenvFor(CurrentIds(), name); }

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

// One trace record for a refused value, in the trace's own shape; the
// platform sits below the trace, so it writes to the channel itself.
void TraceRefusedRoot(const std::string& why) {
    SystemTime now {};
    if (!LocalTime(&now)) now = SystemTime{};
    std::string record = "[FILE=environment.cpp LINE=" + std::to_string(__LINE__) + " TIME=" +
                         std::to_string(now.year) + "-" + std::to_string(now.month) + "-" + std::to_string(now.day) +
                         " " + std::to_string(now.hour) + ":" + std::to_string(now.minute) + ":" +
                         std::to_string(now.second) + " LEVEL=4]\n\tZavikCore--> ZAVIK_ROOT ignored: " + why +
                         "\n\n";
    DebugOutputA(record.c_str());
}

// The root root may use for `value`, empty when refused. Root resolves the
// name once and uses that: a link in it could be turned elsewhere later.
std::string CheckRootForRoot(const std::string& value) {
    char resolved[PATH_MAX];
    std::string why;
    if (::realpath(value.c_str(), resolved) == nullptr) {
        why = value + " cannot be resolved";
    } else {
        why = WhyRootRefuses(resolved);
    }
    if (why.empty()) return std::string(resolved) == "/" ? std::string() : std::string(resolved);
    TraceRefusedRoot(why);
    return {};
}

}  // namespace

std::string RootPath() {
    const posix::Ids ids = posix::CurrentIds();
    const char* value = posix::GetenvFor(ids, "ZAVIK_ROOT");
    std::string root = value != nullptr ? value : "";
    while (!root.empty() && root.back() == '/') root.pop_back();
    if (root.empty() || ids.euid != 0) return root;
    // The answer for a value is kept: folders that root alone controls stay
    // as they were checked unless root itself changes them, and the check
    // costs a dozen system calls on every driver request and folder lookup.
    static std::mutex mutex;
    static std::string checkedValue;
    static std::string checkedRoot;
    std::lock_guard<std::mutex> lock(mutex);
    if (checkedValue.empty() || checkedValue != root) {
        checkedRoot = CheckRootForRoot(root);
        checkedValue = root;
    }
    return checkedRoot;
}

}  // namespace zavik::platform
