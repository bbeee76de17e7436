// The one reader and decoder behind every header inspection export: the W
// and A forms differ only in how the path is opened and in their texts.
#pragma once

#include <cstdint>

#include "enfile/header.h"
#include "vesk.h"

namespace zavik {

// A path as the export received it: UTF-16 (W forms) or ANSI, opened by that
// name (A forms). `wide` tells which form asked, also when the path is null.
struct HeaderPath {
    bool wide = true;
    const char16_t* widePath = nullptr;
    const char* ansiPath = nullptr;
    bool missing() const { return wide ? widePath == nullptr : ansiPath == nullptr; }
};

// Decodes a header of which `got` bytes were read into `info` (and, when
// given, check mode and validity days), in the record's field order.
// 1045 for a short block or no magic; version 3 writes only the subtype (3);
// 1047 for a bad CRC, or, with `stopOnUnterminatedAuthor`, after the time
// texts when the author has no NUL in its 32 bytes. The header is unchanged.
ResultCode DecodeEnFileInfo(EnFileHeader& header, uint32_t got, EnFileInfo& info,
                            EnFileInfoEx* extended, bool stopOnUnterminatedAuthor);

// The is-encrypted, file-type and header-info operations.
ResultCode InspectIsEncrypted(const HeaderPath& path, uint32_t* encrypted);
ResultCode InspectFileType(const HeaderPath& path, uint32_t* fileType);
// `extended` null: the plain record; `info` is `&extended->info` otherwise.
ResultCode InspectEnFileInfo(const HeaderPath& path, EnFileInfo* info, EnFileInfoEx* extended,
                             bool stopOnUnterminatedAuthor);

}  // namespace zavik
