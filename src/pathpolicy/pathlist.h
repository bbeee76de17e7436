// The driver's three path lists, built from fixed folders of the machine and
// the user and from RdConf.ini. Each list holds its entries in the reverse
// of the order they were added (every entry goes in front), which is the
// order in which they are sent.
#pragma once

#include <cstdint>
#include <forward_list>
#include <string>

namespace zavik {

// Paths built here live in buffers of this many UTF-16 units, terminator
// included; a longer candidate is skipped.
inline constexpr size_t kPathBufferUnits = 260;
// Extensions of the not-encrypted list keep at most this many units.
inline constexpr size_t kExtensionUnits = 10;

struct PathEntry {
    std::u16string path;  // driver path, no terminator
    uint32_t PathBytes() const { return static_cast<uint32_t>(path.size() * sizeof(char16_t)); }
};

struct NotEncEntry {
    int32_t type = 0;
    std::u16string extension;  // at most kExtensionUnits
    std::u16string path;       // driver path, no terminator
    uint32_t ExtensionBytes() const { return static_cast<uint32_t>(extension.size() * sizeof(char16_t)); }
    uint32_t PathBytes() const { return static_cast<uint32_t>(path.size() * sizeof(char16_t)); }
};

using PathList = std::forward_list<PathEntry>;
using NotEncList = std::forward_list<NotEncEntry>;

// Volume-relative form of a path: from its first separator on (dropping a
// drive letter and colon), or the whole text when it has none; with a
// sub-folder name, one separator and the name follow.
std::u16string DriverPath(const std::u16string& path, const std::u16string& subFolder = {});

// True when folder + sep + name + sep + "desktop.ini" (empty name: folder +
// sep + "desktop.ini") exists, i.e. its attributes can be read.
bool HasDesktopIni(const std::u16string& folder, const std::u16string& name);

// The lists; empty when there is nothing to send. They report nothing else.
NotEncList BuildNotEncList();
PathList BuildRdList();
PathList BuildNotRdList();

}  // namespace zavik
