/* Compiled as strict C99 and C11: the public header must be valid C. */
#include "vesk.h"

int zavik_header_c_probe(void);

int zavik_header_c_probe(void) {
    UserInfo user;
    EnFileInfoEx info;
    AuthGrant grant;
    TrayUserInfo tray;
    ZvekMessageCallback callback = 0;
    (void)callback;
    user.checkMode = VESK_CHECK_AUTHOR;
    info.checkMode = 0;
    grant.head[0] = 1;
    tray.checkMode = 1;
    return (int)(sizeof user + sizeof info + sizeof grant + sizeof tray + user.checkMode +
                 info.checkMode + grant.head[0] + tray.checkMode);
}
