// What vesk learns about one file from the header exports, shared by info,
// verify, inventory and status.
#pragma once

#include <string>
#include <vector>

#include "vesk_common.h"

namespace vesk {

struct Facts {
    std::string path;
    ResultCode result = 0;  // first failing export, 0 when every question was answered
    std::string failedCall;
    bool encrypted = false;
    uint32_t fileType = 0;
    bool oldHeader = false;  // version 3: fields not decoded
    EnFileInfoEx info{};
};

Facts Gather(const std::string& path);
// A header time text as ISO 8601 with the local zone ("" when unreadable).
std::string IsoTime(const std::string& text);
// Files named, and the files below folders (all levels with `recursive`,
// else a folder is an error counted in `tally`). Missing paths go to
// `missing` when given, else they are kept as files.
std::vector<std::string> ExpandPaths(const std::vector<std::string>& paths, bool recursive, ExitTally& tally,
                                     std::vector<std::string>* missing);

}  // namespace vesk
