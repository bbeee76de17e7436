// Locating a settings file in a known folder, shared by every backend.
#include <string>

#include "platform/platform.h"

namespace zavik::platform {

namespace {

constexpr size_t kMaxPathBytes = 260;

}  // namespace

bool FolderIniPath(Folder folder, const char16_t* name, std::string& out) {
    std::u16string path;
    if (name == nullptr || !KnownFolder(folder, false, path)) return false;
    path += kPathSep;
    path += name;
    std::string ansi;
    if (!Utf16ToAnsi(path.c_str(), ansi) || ansi.size() >= kMaxPathBytes) return false;
    out = std::move(ansi);
    return true;
}

}  // namespace zavik::platform
