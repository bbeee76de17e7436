#include "support/file_access.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <vector>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <stdexcept>

#include "support/sandbox.h"

namespace zavik::test {

#if defined(_WIN32)
namespace {

struct Dacl {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL acl = nullptr;
    PSID owner = nullptr;
    explicit Dacl(const std::string& path) {
        int units = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
        std::vector<wchar_t> wide(static_cast<size_t>(units > 0 ? units : 1));
        MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), units);
        DWORD rc =
            GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION,
                                  &owner, nullptr, &acl, nullptr, &descriptor);
        if (rc != ERROR_SUCCESS) throw std::runtime_error("no security information for " + path);
    }
    ~Dacl() {
        if (descriptor != nullptr) LocalFree(descriptor);
    }
    Dacl(const Dacl&) = delete;
    Dacl& operator=(const Dacl&) = delete;
};

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

}  // namespace

bool IsOwnerOnly(const std::string& path) {
    Dacl dacl(path);
    // No DACL at all grants everyone everything. Whether it is protected from
    // inheritance is not asked: Wine keeps no DACL, it shows one made from
    // the mode bits it set from the DACL given at creation.
    if (dacl.acl == nullptr) return false;
    for (DWORD i = 0; i < dacl.acl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl.acl, i, &ace)) return false;
        auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        if (dacl.owner != nullptr && EqualSid(sid, dacl.owner)) continue;
        if (IsWellKnown(sid, WinLocalSystemSid) || IsWellKnown(sid, WinBuiltinAdministratorsSid)) continue;
        return false;
    }
    return true;
}

#else

namespace {
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
    return st.st_mode & 0777;
}
}  // namespace

bool IsOwnerOnly(const std::string& path) { return (ModeOf(path) & 077) == 0; }

#endif

std::filesystem::path FsPath(const std::string& utf8) {
#if defined(_WIN32)
    return std::filesystem::path(U16(utf8));
#else
    return std::filesystem::path(utf8);
#endif
}

bool MakeSymlink(const std::string& target, const std::string& link) {
    std::error_code ec;
    std::filesystem::create_symlink(FsPath(target), FsPath(link), ec);
    return !ec;
}

bool MakeHardLink(const std::string& target, const std::string& link) {
    std::error_code ec;
    std::filesystem::create_hard_link(FsPath(target), FsPath(link), ec);
    return !ec;
}

bool IsRegularFile(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(FsPath(path), ec));
}

std::string AnsiText(const std::string& utf8) {
#if defined(_WIN32)
    const std::u16string wide = U16(utf8);
    const auto* units = reinterpret_cast<const wchar_t*>(wide.c_str());
    int bytes = WideCharToMultiByte(CP_ACP, 0, units, static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) {
        WideCharToMultiByte(CP_ACP, 0, units, static_cast<int>(wide.size()), out.data(), bytes, nullptr, nullptr);
    }
    return out;
#else
    return utf8;
#endif
}

int64_t LocalUtcOffset(std::time_t when) {
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &when);
    return static_cast<int64_t>(_mkgmtime(&local)) - static_cast<int64_t>(when);
#else
    localtime_r(&when, &local);
    return local.tm_gmtoff;
#endif
}

#if defined(_WIN32)
HeldFileLock::HeldFileLock(const std::string& path) {
    HANDLE file =
        CreateFileW(reinterpret_cast<const wchar_t*>(U16(path).c_str()), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    handle_ = reinterpret_cast<intptr_t>(file);
    // The byte the library locks, far past any end of file.
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFE;
    at.OffsetHigh = 0x7FFFFFFF;
    held_ = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != FALSE;
}

void HeldFileLock::Release() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
    held_ = false;
}
#else
HeldFileLock::HeldFileLock(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    handle_ = fd;
    held_ = ::flock(fd, LOCK_EX) == 0;
}

void HeldFileLock::Release() {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
    handle_ = -1;
    held_ = false;
}
#endif

HeldFileLock::~HeldFileLock() { Release(); }

}  // namespace zavik::test
