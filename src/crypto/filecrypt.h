// Whole-file encryption and decryption through a temporary file.
#pragma once

#include "enfile/header.h"
#include "vesk.h"

namespace zavik {

// Encrypts `source` into `destination` (equal: in place) with a header from
// CreateHeader; sets its plaintext size and CRC.
ResultCode EncryptWithHeader(const char16_t* source, const char16_t* destination,
                             EnFileHeader* header);

}  // namespace zavik
