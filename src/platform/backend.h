// What the platform-neutral files of this folder need from the backend, and
// the small helpers they share with it. Not part of the platform interface:
// core code includes platform.h only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zavik::platform {

// ASCII case-insensitive equality, as profile sections, keys and registry
// names compare.
inline bool EqualNoCaseAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// ANSI path of ZavikDeploy.ini in the system folder.
std::string DeploySettingsPath();

// What tells one version of a settings file from another without reading
// it: identity, size, and change times in nanoseconds since 1970.
struct SettingsStamp {
    uint64_t device = 0;
    uint64_t file = 0;
    uint64_t size = 0;
    int64_t modified = 0;
    int64_t changed = 0;
    bool operator==(const SettingsStamp&) const = default;
};
// False when the file cannot be examined (missing, not a regular file).
bool SettingsFileStamp(const std::string& path, SettingsStamp& out);

}  // namespace zavik::platform
