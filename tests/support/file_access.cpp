#include "support/file_access.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <vector>
#else
#include <sys/stat.h>
#endif

#include <stdexcept>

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

}  // namespace zavik::test
