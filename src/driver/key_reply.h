// Decoding of the key record that the driver answers to codes 12 and 13.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "driver/port.h"

namespace zavik {

inline constexpr uint32_t kKeyReplySize = 1040;
inline constexpr uint32_t kMaxKeyLength = 1024;

// The reply buffer of codes 12 and 13 as the driver fills it (little-endian).
struct KeyRecord {
    uint32_t unread;     // the library never reads the first word
    uint32_t algorithm;
    uint32_t value;      // key type in the driver's answer; copied, never used
    uint32_t length;
    uint8_t bytes[kMaxKeyLength];
};
static_assert(sizeof(KeyRecord) == kKeyReplySize, "key record size");
static_assert(offsetof(KeyRecord, algorithm) == 4, "KeyRecord.algorithm");
static_assert(offsetof(KeyRecord, value) == 8, "KeyRecord.value");
static_assert(offsetof(KeyRecord, length) == 12, "KeyRecord.length");
static_assert(offsetof(KeyRecord, bytes) == 16, "KeyRecord.bytes");

// Key copy from a reply of `replySize` bytes (offset 4 algorithm, 8 value,
// 12 length, 16 key bytes). Null when the reply is shorter than the record
// it claims, when the length exceeds 1024, or when the copy cannot be
// allocated. Never reads outside [reply, reply + replySize).
std::unique_ptr<KeyCopy> DecodeKeyReply(const uint8_t* reply, size_t replySize);

}  // namespace zavik
