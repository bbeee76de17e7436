// VeskGetUserInfoEx and VeskLoginCheck: the tray's view of who is logged in.
#include <cstring>

#include "frame/guard.h"
#include "identity/tray.h"

using namespace zavik;

VESK_EXPORT ResultCode VESK_CALL VeskGetUserInfoEx(TrayUserInfo* info) {
    return GuardExport([&]() -> ResultCode {
        if (info == nullptr) return VESK_OK;  // nothing asked, nothing done
        return ReadTrayUser(info, TrayForm::Export);
    });
}

VESK_EXPORT ResultCode VESK_CALL VeskLoginCheck(uint32_t* loggedIn) {
    return GuardExport([&]() -> ResultCode {
        if (loggedIn == nullptr) return VESK_E_PARAM;
        uint8_t reply[kTrayReplySize] = {};
        if (!ReadTrayReply(reply)) return VESK_E_PIPE;
        *loggedIn = std::strcmp(reinterpret_cast<const char*>(reply), "-1") == 0 ? 0 : 1;
        return VESK_OK;
    });
}
