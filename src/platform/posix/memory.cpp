#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/faults.h"
#include "platform/platform.h"

namespace zavik::platform {

void* AllocZeroed(size_t bytes) {
    if (faults::Hit(faults::Point::Alloc)) return nullptr;
    // A zero-byte request still yields a block the caller may free.
    void* block = std::calloc(1, bytes == 0 ? 1 : bytes);
    if (block == nullptr) SetLastError(ENOMEM);
    return block;
}

void Free(void* block) { std::free(block); }

void SecureWipe(void* block, size_t bytes) {
    if (block != nullptr && bytes != 0) explicit_bzero(block, bytes);
}

}  // namespace zavik::platform
