// Trusted processes and the user's identity record in the driver.
#include <cstring>
#include <string>

#include "driver/port.h"
#include "frame/guard.h"
#include "frame/trace.h"
#include "platform/byte_order.h"
#include "platform/platform.h"

using namespace zavik;

namespace {

std::u16string SignedDecimal(int32_t value) {
    int64_t wide = value;
    bool negative = wide < 0;
    if (negative) wide = -wide;
    std::u16string digits;
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + wide % 10));
        wide /= 10;
    } while (wide != 0);
    if (negative) digits.insert(digits.begin(), u'-');
    return digits;
}

}  // namespace

VESK_EXPORT ResultCode VESK_CALL VeskInsertProc(uint32_t processId, uint32_t processType) {
    return GuardExport([&]() -> ResultCode {
        // Every request is recorded, valid or not, with the path of the program asking.
        std::u16string exePath;
        if (!platform::ExecutablePath(exePath)) exePath.clear();
        std::u16string message = u"插入可信进程------------------------------------------>：\r\n进程路径：";
        message += exePath;
        message += u"\r\n进程类型：";
        message += SignedDecimal(static_cast<int32_t>(processType));
        ErrorLogAppend(__LINE__, message.c_str());

        if (processId == 0 || processType == 0) {
            DebugText("Vesk--> Insert proc invalid param \n");
            return VESK_E_PARAM;
        }
        uint8_t payload[8];
        PutLe32(payload, processId);
        PutLe32(payload + 4, processType);
        return PortRequest(kCmdInsertProc, payload, sizeof payload, 0, nullptr, 0);
    });
}

VESK_EXPORT ResultCode VESK_CALL VeskInsertUserInfo(const UserInfo* info) {
    return GuardExport([&]() -> ResultCode {
        if (info == nullptr) {
            DebugText("Vesk--> Insert user info invalid param \n");
            return VESK_E_PARAM;
        }
        return PortRequest(kCmdInsertUserInfo, info, sizeof(UserInfo), 0, nullptr, 0);
    });
}

VESK_EXPORT ResultCode VESK_CALL VeskGetUserInfo(UserInfo* info) {
    return GuardExport([&]() -> ResultCode {
        if (info == nullptr) {
            DebugText("Vesk--> Get user info invalid param \n");
            return VESK_E_PARAM;
        }
        return PortRequest(kCmdGetUserInfo, nullptr, 0, 4 + sizeof(UserInfo), info, sizeof(UserInfo));
    });
}
