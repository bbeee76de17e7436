// Driver port requests: one connection, one message, one reply per request.
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <new>

#include "platform/handle.h"
#include "platform/platform.h"
#include "vesk.h"

namespace zavik {

// Command codes of the driver port; no other code is ever sent.
enum DriverCommand : uint32_t {
    kCmdGetStatus = 0,
    kCmdSuspend = 1,
    kCmdResume = 2,
    kCmdSetValue = 3,
    kCmdGetValue = 4,
    kCmdSetValueBuf = 5,
    kCmdGetValueBuf = 6,
    kCmdIsProcTrust = 7,
    kCmdInsertOnePolicy = 8,
    kCmdDeleteAllPolicy = 9,
    kCmdInsertKey = 10,
    kCmdDelAllKey = 11,
    kCmdGetCurrentKey = 12,
    kCmdGetKeyByCheckValue = 13,
    kCmdInsertProc = 14,
    kCmdInsertUserInfo = 15,
    kCmdGetUserInfo = 16,
    kCmdInsertRdPath = 17,
    kCmdInsertNotRdPath = 18,
    kCmdClearRdPath = 19,
    kCmdSetEnMode = 20,
    kCmdGetEnMode = 21,
    kCmdSetProcInit = 22,
    kCmdInsertNotEncPath = 23,
    kCmdClearNotEncPath = 24,
    kCmdInsertPotLife = 25,
    kCmdInsertPidForSetPotLife = 26,
};

inline constexpr char16_t kPortName[] = u"\\ZvekPort";

// A connection to the driver port for one export call (or one path list).
// Connect failures are traced ("Err:%d\n") and give 1010; send failures are
// traced and give 1011; a message that cannot be allocated gives 1020.
class PortSession {
public:
    PortSession() = default;

    ResultCode Connect();
    // Sends `message` (its first word is the command). With a reply capacity,
    // the reply is written into `reply` (which may alias `message`).
    ResultCode Send(void* message, uint32_t messageSize, void* reply, uint32_t replyCapacity);

private:
    platform::UniquePort port_;
};

// One complete port request: connect, allocate a zeroed buffer of
// max(4 + payloadSize, replyCapacity) bytes, write the command and payload,
// send (reply into the same buffer), then copy `outSize` bytes from reply
// offset 4 into `out` on success only.
ResultCode PortRequest(uint32_t command, const void* payload, uint32_t payloadSize,
                       uint32_t replyCapacity, void* out, uint32_t outSize);

// A content key fetched from the driver; its bytes are wiped on destruction.
// Allocated through platform::AllocZeroed, so it can fail like the other
// per-call buffers (new (std::nothrow) gives null then).
struct KeyCopy final {
    uint32_t algorithm = 0;
    uint32_t value = 0;   // copied from reply offset 8, never used
    uint32_t length = 0;  // at most 1024
    uint8_t bytes[1024] = {};
    ~KeyCopy();
    static void* operator new(size_t size, const std::nothrow_t&) noexcept;
    static void* operator new(size_t size);
    // Each allocation function has its matching release (the nothrow one is
    // called if a constructor throws). The class is final, so every block is
    // sizeof(KeyCopy).
    static void operator delete(void* block) noexcept;
    static void operator delete(void* block, const std::nothrow_t&) noexcept;
};

// Key requests (codes 12 and 13); null on every failure.
std::unique_ptr<KeyCopy> GetCurrentKey(uint32_t keyType);
std::unique_ptr<KeyCopy> GetKeyByCheckValue(uint32_t checkValue);
// Whether the driver holds a key with this check value: the request and the
// checks of GetKeyByCheckValue, without keeping a copy of the key.
bool DriverHoldsKey(uint32_t checkValue);

// 16-bit one's-complement sum of the key bytes (RFC 1071, little-endian words).
uint16_t KeyCheckValue(const uint8_t* key, uint32_t length);

}  // namespace zavik
