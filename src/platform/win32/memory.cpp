#include <cstdlib>

#include "platform/faults.h"
#include "platform/win32/win32_util.h"

namespace zavik::platform {

void* AllocZeroed(size_t bytes) {
    if (faults::Hit(faults::Point::Alloc)) return nullptr;
    // A zero-byte request still yields a block the caller may free.
    void* block = std::calloc(1, bytes == 0 ? 1 : bytes);
    if (block == nullptr) ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

void Free(void* block) { std::free(block); }

void SecureWipe(void* block, size_t bytes) {
    if (block != nullptr && bytes != 0) ::SecureZeroMemory(block, bytes);
}

}  // namespace zavik::platform
