// Header creation for a new encrypted or authorization file.
#pragma once

#include <cstdint>

#include "enfile/header.h"
#include "vesk.h"

namespace zavik {

// Fills every field of a zeroed header except plaintext size and CRC, for
// key type 1 (encryption key) or 2 (enterprise key).
ResultCode CreateHeader(EnFileHeader* header, uint32_t keyType);

}  // namespace zavik
