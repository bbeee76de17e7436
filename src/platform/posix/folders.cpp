// Known folders by role, the executable path and the system's word size.
// Machine-wide folders live below ZAVIK_ROOT so that a sandbox is a tree;
// per-user folders follow HOME and the XDG variables.
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/posix/posix_util.h"

namespace zavik::platform {

namespace posix {

bool ReadSmallFile(const char* path, std::string& out) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Fail();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Fail(EINVAL);
    }
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size));  // fewer stale copies of a key in freed memory
    char chunk[8192];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = Fail();
        if (n <= 0) break;
        data.append(chunk, static_cast<size_t>(n));
    }
    SecureWipe(chunk, sizeof chunk);  // ini files may hold keys
    ::close(fd);
    if (!ok) {
        SecureWipe(data.data(), data.size());
        return false;
    }
    out = std::move(data);
    return true;
}

bool MakeDirs(const std::string& path, unsigned mode) {
    if (path.empty()) return Fail(ENOENT);
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        size_t next = path.find('/', pos + 1);
        partial = path.substr(0, next);
        pos = next;
        if (partial.empty() || partial == "/") continue;
        if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return Fail();
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Fail();
    if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR);
    return true;
}

}  // namespace posix

using posix::Env;
using posix::Fail;

namespace {

std::string StripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string Home() {
    std::string home = Env("HOME");
    if (!home.empty()) return StripTrailingSlashes(home);
    const passwd* pw = ::getpwuid(::geteuid());
    return pw != nullptr && pw->pw_dir != nullptr ? StripTrailingSlashes(pw->pw_dir) : std::string();
}

// XDG variables count only when they hold an absolute path.
std::string XdgDir(const char* variable, const char* fallbackBelowHome) {
    std::string value = Env(variable);
    if (!value.empty() && value[0] == '/') return StripTrailingSlashes(value);
    std::string home = Home();
    return home.empty() ? std::string() : home + "/" + fallbackBelowHome;
}

// One entry of user-dirs.dirs: XDG_DESKTOP_DIR="$HOME/Desktop" or an
// absolute path in quotes. Anything else is ignored, as xdg-user-dirs does.
std::string UserDir(const char* key, const char* fallbackName) {
    std::string home = Home();
    std::string text;
    posix::ReadSmallFile((XdgDir("XDG_CONFIG_HOME", ".config") + "/user-dirs.dirs").c_str(), text);
    std::string prefix = std::string(key) + "=\"";
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, prefix.size(), prefix) != 0) continue;
        size_t open = start + prefix.size();
        size_t close = line.find('"', open);
        if (close == std::string::npos) continue;
        std::string value = line.substr(open, close - open);
        if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
            if (home.empty()) continue;
            return StripTrailingSlashes(home + value.substr(5));
        }
        if (!value.empty() && value[0] == '/') return StripTrailingSlashes(value);
    }
    return home.empty() ? std::string() : home + "/" + fallbackName;
}

}  // namespace

std::string DeploySettingsPath() { return RootPath() + "/etc/zavik/ZavikDeploy.ini"; }

bool KnownFolder(Folder folder, bool create, std::u16string& out) {
    if (faults::Hit(faults::Point::KnownFolder)) return false;
    std::string root = RootPath();
    std::string path;
    switch (folder) {
        case Folder::System:
        case Folder::System32Bit: path = root + "/etc/zavik"; break;  // no 32-bit subsystem
        case Folder::CommonAppData: path = root + "/var/lib"; break;
        case Folder::Windows: path = root + "/usr"; break;
        case Folder::ProgramFiles: path = root + "/opt"; break;
        case Folder::PublicDesktop: path = root + "/srv/zavik/Public/Desktop"; break;
        case Folder::PublicDocuments: path = root + "/srv/zavik/Public/Documents"; break;
        case Folder::PublicTemplates: path = root + "/srv/zavik/Public/Templates"; break;
        case Folder::Desktop: path = UserDir("XDG_DESKTOP_DIR", "Desktop"); break;
        case Folder::Documents: path = UserDir("XDG_DOCUMENTS_DIR", "Documents"); break;
        case Folder::Templates: path = UserDir("XDG_TEMPLATES_DIR", "Templates"); break;
        case Folder::AppData: path = XdgDir("XDG_DATA_HOME", ".local/share"); break;
        case Folder::Temp: {
            std::string tmp = Env("TMPDIR");
            path = StripTrailingSlashes(tmp.empty() || tmp[0] != '/' ? std::string("/tmp") : tmp);
            break;
        }
        default: return Fail(EINVAL);
    }
    if (path.empty()) return Fail(ENOENT);
    if (create && !posix::MakeDirs(path, 0777)) return false;
    if (folder == Folder::Temp && path != "/") path.push_back('/');  // GetTempPath's trailing separator
    return posix::Utf8ToUtf16(path.data(), path.size(), out);
}

bool ExecutablePathAnsi(std::string& out) {
    if (faults::Hit(faults::Point::ExePath)) return false;
    char buffer[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n < 0) return Fail();
    if (n >= PATH_MAX) return Fail(ENAMETOOLONG);
    // POSIX names are bytes: the ANSI form is the name as it stands.
    out.assign(buffer, static_cast<size_t>(n));
    return true;
}

bool ExecutablePath(std::u16string& out) {
    std::string native;
    if (!ExecutablePathAnsi(native)) return false;
    return posix::Utf8ToUtf16(native.data(), native.size(), out);
}

bool NativeIs64Bit() {
    utsname name {};
    if (::uname(&name) != 0) return sizeof(void*) == 8;
    // x86_64, aarch64, ppc64(le), s390x, riscv64, mips64, sparc64, ia64,
    // loongarch64, alpha.
    return std::strstr(name.machine, "64") != nullptr || std::strcmp(name.machine, "s390x") == 0 ||
           std::strcmp(name.machine, "alpha") == 0;
}

bool IsWow64Process() { return false; }

}  // namespace zavik::platform
