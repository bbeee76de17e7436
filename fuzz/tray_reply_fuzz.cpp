// Tray replies of any bytes through the parser in all three forms. The
// reply is cut to 1023 bytes and zero-terminated, as the pipe read leaves it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "identity/tray.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char reply[zavik::kTrayReplySize] = {};
    std::memcpy(reply, data, size < sizeof(reply) - 1 ? size : sizeof(reply) - 1);
    for (zavik::TrayForm form : {zavik::TrayForm::Export, zavik::TrayForm::Access, zavik::TrayForm::Header}) {
        TrayUserInfo info;
        std::memset(&info, 0, sizeof(info));
        ResultCode rc = zavik::ParseTrayReply(reply, &info, form);
        if (rc != 0 && rc != VESK_E_TRAY_INFO && rc != VESK_E_NOT_LOGGED_IN) std::abort();
        if (form == zavik::TrayForm::Header && rc == VESK_E_TRAY_INFO) std::abort();
        // The access form always derives a mode, unless it left the record
        // as given (a name too long for its field).
        if (form == zavik::TrayForm::Access && rc == 0 && info.checkMode == 0) {
            static const TrayUserInfo zero{};
            if (std::memcmp(&info, &zero, sizeof(info)) != 0) std::abort();
        }
    }
    return 0;
}
