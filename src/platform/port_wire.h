// Frames of the driver port transport, shared by the clients of the backends
// and the reference driver. Little-endian, one frame per packet (a
// SOCK_SEQPACKET packet on POSIX, a pipe message on Windows):
//   connect  client: u32 kConnectMagic, u32 context size, context bytes
//            server: i32 status
//   send     client: u32 kFrameSend, u32 reply capacity, message bytes
//            server: i32 status, u32 bytes returned, reply bytes (<= capacity)
//   listener server: u32 reply length, u32 0, u64 message id, payload
// Statuses are HRESULTs as the Filter Manager reports them (win_errors.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win_errors.h"

namespace zavik::portwire {

inline constexpr uint32_t kConnectMagic = 0x4B56585A;  // "ZXVK"
inline constexpr uint32_t kFrameSend = 1;
inline constexpr size_t kConnectHeaderSize = 8;
inline constexpr size_t kSendHeaderSize = 8;
inline constexpr size_t kReplyHeaderSize = 8;
inline constexpr size_t kMessageHeaderSize = 16;
inline constexpr size_t kMaxListenerPayload = 6200;
// Largest context a connect frame may carry (the Filter Manager's limit).
inline constexpr uint32_t kMaxContextSize = 0xFFFF;

// Header of a listener frame (the Filter Manager's message header).
struct ListenerMessageHeader {
    uint32_t replyLength;
    uint32_t reserved;  // zero
    uint64_t messageId;
};
static_assert(sizeof(ListenerMessageHeader) == kMessageHeaderSize, "listener header size");
static_assert(offsetof(ListenerMessageHeader, reserved) == 4, "ListenerMessageHeader.reserved");
static_assert(offsetof(ListenerMessageHeader, messageId) == 8, "ListenerMessageHeader.messageId");

inline void PutU32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value >> 16);
    at[3] = static_cast<uint8_t>(value >> 24);
}

inline void PutU64(uint8_t* at, uint64_t value) {
    PutU32(at, static_cast<uint32_t>(value));
    PutU32(at + 4, static_cast<uint32_t>(value >> 32));
}

inline uint32_t GetU32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// The fixed heads of the client's frames; the context or message bytes follow.
inline void PutConnectHeader(uint8_t* at, uint32_t contextSize) {
    PutU32(at, kConnectMagic);
    PutU32(at + 4, contextSize);
}

inline void PutSendHeader(uint8_t* at, uint32_t replyCapacity) {
    PutU32(at, kFrameSend);
    PutU32(at + 4, replyCapacity);
}

// The status that opens every server reply.
inline int32_t GetStatus(const uint8_t* at) { return static_cast<int32_t>(GetU32(at)); }

}  // namespace zavik::portwire
