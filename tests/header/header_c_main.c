/* Links the strict-C objects against the shared library and calls one export. */
#include <stdio.h>
#include <string.h>

#include "vesk.h"

int zavik_header_c_probe(void);

int main(void) {
    char text[64];
    memset(text, 0, sizeof text);
    VeskGetErrInfo(1070, text, (int32_t)sizeof text);
    if (strcmp(text, "Wrong tray userinfo") != 0) {
        fprintf(stderr, "unexpected text: %s\n", text);
        return 1;
    }
    return zavik_header_c_probe() > 0 ? 0 : 1;
}
