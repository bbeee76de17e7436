// The last error is the thread's GetLastError value, so the platform's own
// failures and the system's read the same way.
#include "platform/win32/win32_util.h"

namespace zavik::platform {

int LastError() { return static_cast<int>(::GetLastError()); }
void SetLastError(int error) { ::SetLastError(static_cast<DWORD>(error)); }

}  // namespace zavik::platform
