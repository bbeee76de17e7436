// Control exports: each is one port request whose values the library passes
// through unchanged between the caller and the driver.
#include "driver/port.h"
#include "frame/guard.h"
#include "platform/byte_order.h"

using namespace zavik;

namespace {

// A 32-bit value as a message payload.
struct Value32 {
    uint8_t bytes[4];
    explicit Value32(uint32_t value) { PutLe32(bytes, value); }
};

ResultCode SendValue(uint32_t command, uint32_t value) {
    Value32 payload(value);
    return PortRequest(command, payload.bytes, 4, 0, nullptr, 0);
}

// Reply value at offset 4, written to `out` only on success.
ResultCode ReadValue(uint32_t command, const void* payload, uint32_t payloadSize, uint32_t* out) {
    uint8_t value[4] = {};
    ResultCode result = PortRequest(command, payload, payloadSize, 8, value, 4);
    if (result == VESK_OK && out != nullptr) *out = GetLe32(value);
    return result;
}

}  // namespace

VESK_EXPORT ResultCode VESK_CALL VeskGetStatus(void* buffer, uint32_t size) {
    return GuardExport([&]() -> ResultCode {
        if (buffer == nullptr || size == 0) return VESK_E_PARAM;
        if (size > UINT32_MAX - 4) return VESK_E_NO_MEMORY;
        return PortRequest(kCmdGetStatus, nullptr, 0, size + 4, buffer, size);
    });
}

VESK_EXPORT ResultCode VESK_CALL VeskSuspend(void) {
    return GuardExport([&]() -> ResultCode { return PortRequest(kCmdSuspend, nullptr, 0, 0, nullptr, 0); });
}

VESK_EXPORT ResultCode VESK_CALL VeskResume(void) {
    return GuardExport([&]() -> ResultCode { return PortRequest(kCmdResume, nullptr, 0, 0, nullptr, 0); });
}

VESK_EXPORT ResultCode VESK_CALL VeskSetValue(uint32_t value) {
    return GuardExport([&]() -> ResultCode { return SendValue(kCmdSetValue, value); });
}

VESK_EXPORT ResultCode VESK_CALL VeskGetValue(uint32_t* value) {
    return GuardExport([&]() -> ResultCode {
        if (value == nullptr) return VESK_E_PARAM;
        return ReadValue(kCmdGetValue, nullptr, 0, value);
    });
}

VESK_EXPORT ResultCode VESK_CALL VeskSetValueBuf(const void* buffer4096) {
    return GuardExport([&]() -> ResultCode {
        // Answered like the sister exports rather than read through null.
        if (buffer4096 == nullptr) return VESK_E_PARAM;
        return PortRequest(kCmdSetValueBuf, buffer4096, 4096, 0, nullptr, 0);
    });
}

VESK_EXPORT ResultCode VESK_CALL VeskGetValueBuf(void* buffer4096) {
    return GuardExport([&]() -> ResultCode {
        if (buffer4096 == nullptr) return VESK_E_PARAM;
        return PortRequest(kCmdGetValueBuf, nullptr, 0, 4100, buffer4096, 4096);
    });
}

VESK_EXPORT ResultCode VESK_CALL VeskIsProcTrust(uint32_t processId, uint32_t* trusted) {
    return GuardExport([&]() -> ResultCode {
        if (trusted == nullptr) return VESK_E_PARAM;
        Value32 payload(processId);
        return ReadValue(kCmdIsProcTrust, payload.bytes, 4, trusted);
    });
}

VESK_EXPORT ResultCode VESK_CALL VeskInsertOnePolicy(const void* policy, uint32_t length) {
    return GuardExport([&]() -> ResultCode {
        if (policy == nullptr || length == 0) return VESK_E_PARAM;
        return PortRequest(kCmdInsertOnePolicy, policy, length, 0, nullptr, 0);
    });
}

VESK_EXPORT ResultCode VESK_CALL VeskDeleteAllPolicy(uint32_t* value) {
    return GuardExport([&]() -> ResultCode { return ReadValue(kCmdDeleteAllPolicy, nullptr, 0, value); });
}

VESK_EXPORT ResultCode VESK_CALL VeskDelAllKey(void) {
    return GuardExport([&]() -> ResultCode { return PortRequest(kCmdDelAllKey, nullptr, 0, 0, nullptr, 0); });
}

VESK_EXPORT ResultCode VESK_CALL VeskSetEnMode(uint32_t mode) {
    return GuardExport([&]() -> ResultCode { return SendValue(kCmdSetEnMode, mode); });
}

VESK_EXPORT ResultCode VESK_CALL VeskGetEnMode(uint32_t* mode) {
    return GuardExport([&]() -> ResultCode {
        if (mode == nullptr) return VESK_E_PARAM;
        return ReadValue(kCmdGetEnMode, nullptr, 0, mode);
    });
}

VESK_EXPORT ResultCode VESK_CALL VeskSetProcInit(uint32_t value) {
    return GuardExport([&]() -> ResultCode { return SendValue(kCmdSetProcInit, value); });
}

VESK_EXPORT ResultCode VESK_CALL VeskInsertPotLife(uint32_t value) {
    return GuardExport([&]() -> ResultCode { return SendValue(kCmdInsertPotLife, value); });
}

VESK_EXPORT ResultCode VESK_CALL VeskInsertPidForSetPotLife(uint32_t processId) {
    return GuardExport([&]() -> ResultCode {
        if (processId == 0) return VESK_E_PARAM;
        return SendValue(kCmdInsertPidForSetPotLife, processId);
    });
}

VESK_EXPORT void VESK_CALL VeskClearRdPath(void) {
    GuardVoidExport([&]() { PortRequest(kCmdClearRdPath, nullptr, 0, 0, nullptr, 0); });
}

VESK_EXPORT void VESK_CALL VeskClearNotEncPath(void) {
    GuardVoidExport([&]() { PortRequest(kCmdClearNotEncPath, nullptr, 0, 0, nullptr, 0); });
}
