#include "platform/platform.h"

namespace zavik::platform {

namespace {
// Like GetLastError: one value per thread, untouched by successful calls.
thread_local int tLastError = 0;
}  // namespace

int LastError() { return tLastError; }
void SetLastError(int error) { tLastError = error; }

}  // namespace zavik::platform
