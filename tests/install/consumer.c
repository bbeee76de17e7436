/* A program built against an installed ZavikCore: it must compile with the
 * installed header alone and run against the installed library. */
#include <stdio.h>
#include <string.h>

#include <vesk.h>

int main(void) {
    char text[256];
    memset(text, 0, sizeof(text));
    VeskGetErrInfo(1000, text, (int32_t)sizeof(text));
    if (text[0] == '\0') {
        fprintf(stderr, "consumer: no text for result 1000\n");
        return 1;
    }
    printf("consumer: result 1000 has a %zu-byte text\n", strlen(text));
    return 0;
}
