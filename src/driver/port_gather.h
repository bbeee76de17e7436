// PortRequest with a payload in two parts (fixed fields, then caller bytes),
// so that a message is assembled in its one port buffer after the connect.
#pragma once

#include <cstdint>

#include "vesk.h"

namespace zavik {

ResultCode PortRequestGather(uint32_t command, const void* head, uint32_t headSize, const void* tail,
                             uint32_t tailSize, uint32_t replyCapacity, void* out, uint32_t outSize);

}  // namespace zavik
