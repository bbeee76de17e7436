// Whole-file encryption and decryption through a temporary file.
#pragma once

#include "enfile/header.h"
#include "vesk.h"

namespace zavik {

// Encrypts `source` into `destination` (equal: in place) with a header from
// CreateHeader; sets its plaintext size and CRC.
ResultCode EncryptWithHeader(const char16_t* source, const char16_t* destination,
                             EnFileHeader* header);

// VeskDecryptFileW into a new name whose result stays owner-only from its
// first byte to its last (a private plain copy).
ResultCode DecryptToPrivateCopy(const char16_t* source, const char16_t* destination);

}  // namespace zavik
