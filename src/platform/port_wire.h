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

#include "platform/byte_order.h"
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

// The fixed heads of the client's frames; the context or message bytes follow.
inline void PutConnectHeader(uint8_t* at, uint32_t contextSize) {
    PutLe32(at, kConnectMagic);
    PutLe32(at + 4, contextSize);
}

inline void PutSendHeader(uint8_t* at, uint32_t replyCapacity) {
    PutLe32(at, kFrameSend);
    PutLe32(at + 4, replyCapacity);
}

// The status that opens every server reply.
inline int32_t GetStatus(const uint8_t* at) { return static_cast<int32_t>(GetLe32(at)); }

}  // namespace zavik::portwire
