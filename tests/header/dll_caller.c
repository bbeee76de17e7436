/* A C caller of zavikcore.dll: linked with the import library, it calls a few
 * exports through the header's declarations (so the i686 decorated import
 * names must match the DLL), then finds every interface name, undecorated,
 * by GetProcAddress. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "export_names.h"
#include "vesk.h"

int main(void) {
    char text[64];
    wchar16 wide[64];
    uint32_t encrypted = 7;
    HMODULE dll;
    size_t i, missing = 0;

    memset(text, 0, sizeof text);
    VeskGetErrInfo(1070, text, (int32_t)sizeof text);
    if (strcmp(text, "Wrong tray userinfo") != 0) {
        fprintf(stderr, "VeskGetErrInfo: unexpected text: %s\n", text);
        return 1;
    }
    memset(wide, 0, sizeof wide);
    VeskGetErrInfoW(1070, wide, 64);
    if (wide[0] != L'W' || wide[18] != L'o' || wide[19] != 0) {
        fprintf(stderr, "VeskGetErrInfoW: unexpected text\n");
        return 1;
    }
    if (VeskIsEncryptFileW(NULL, &encrypted) != VESK_E_PARAM || encrypted != 7) {
        fprintf(stderr, "VeskIsEncryptFileW(NULL) did not answer 1000\n");
        return 1;
    }

    dll = GetModuleHandleA("zavikcore.dll");
    if (dll == NULL) {
        fprintf(stderr, "zavikcore.dll is not loaded\n");
        return 1;
    }
    for (i = 0; i < sizeof kExportNames / sizeof kExportNames[0]; ++i) {
        if (GetProcAddress(dll, kExportNames[i]) == NULL) {
            fprintf(stderr, "not exported: %s\n", kExportNames[i]);
            ++missing;
        }
    }
    if (missing != 0) return 1;
    printf("%u exports found\n", (unsigned)(sizeof kExportNames / sizeof kExportNames[0]));
    return 0;
}
