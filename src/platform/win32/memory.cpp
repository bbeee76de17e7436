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

namespace zavik::platform {

namespace {

size_t PageRounded(size_t bytes) {
    const size_t page = 4096;
    return bytes == 0 ? page : (bytes + page - 1) / page * page;
}

}  // namespace

void* AllocSecret(size_t bytes) {
    if (faults::Hit(faults::Point::Alloc)) return nullptr;
    const size_t length = PageRounded(bytes);
    void* block = ::VirtualAlloc(nullptr, length, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (block == nullptr) return nullptr;
    // Kept out of the page file where the working-set quota allows; a
    // refused lock leaves ordinary private pages.
    (void)::VirtualLock(block, length);
    return block;
}

void FreeSecret(void* block, size_t bytes) {
    if (block == nullptr) return;
    const size_t length = PageRounded(bytes);
    SecureWipe(block, length);
    (void)::VirtualUnlock(block, length);
    ::VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace zavik::platform
