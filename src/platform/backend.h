// What the platform-neutral files of this folder need from the backend, and
// the small helpers they share with it. Not part of the platform interface:
// core code includes platform.h only.
#pragma once

#include <cstddef>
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

}  // namespace zavik::platform
