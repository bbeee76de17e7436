// Result codes and their texts.
#pragma once

#include <cstdint>
#include <string>

#include "vesk.h"

namespace zavik {

// GBK text of a listed code, or null for a code outside the table.
const char* ResultTextGbk(uint32_t code);
// UTF-8 form of the same text (for tools and tests), null when unlisted.
const char* ResultTextUtf8(uint32_t code);

}  // namespace zavik
