// Authorization files and in-place header field updates.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "vesk.h"

namespace zavik {

// Turns the freshly encrypted file at `path` into an authorization file in
// place: file type 2, a new minor file id, the CRC resealed.
ResultCode MarkAuthorizationFile(const char16_t* path);

// What an in-place header rewrite changes besides the minor file id.
struct HeaderChange {
    bool authorization = false;  // file type becomes 2
    bool setSecretLevel = false;
    uint32_t secretLevel = 0;
    bool logWriteFailure = false;
};

// Reads the header of the open file, applies `change`, generates a new minor
// file id, reseals the CRC and writes the header back at offset 0. No other
// byte of the file changes. 1062/1045 (logged), 1044, 1061.
ResultCode RewriteHeader(platform::File& file, const HeaderChange& change);

// Opens an existing file for an in-place header rewrite (1060, logged).
ResultCode OpenForHeaderRewrite(const char16_t* path, platform::File& out);
ResultCode OpenForHeaderRewriteAnsi(const char* path, platform::File& out);

}  // namespace zavik
