// The debugger string channel. The calls are silent: they must not disturb
// the caller's last error.
#include "platform/win32/win32_util.h"

namespace zavik::platform {

void DebugOutputA(const char* ansi) {
    if (ansi == nullptr) return;
    DWORD saved = ::GetLastError();
    ::OutputDebugStringA(ansi);
    ::SetLastError(saved);
}

void DebugOutputW(const char16_t* text) {
    if (text == nullptr) return;
    DWORD saved = ::GetLastError();
    ::OutputDebugStringW(win32::Wide(text));
    ::SetLastError(saved);
}

}  // namespace zavik::platform
