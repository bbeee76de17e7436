#include <sys/mman.h>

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

namespace zavik::platform {

namespace {

size_t PageRounded(size_t bytes) {
    const size_t page = 4096;
    return (bytes == 0 ? page : (bytes + page - 1) / page * page);
}

}  // namespace

void* AllocSecret(size_t bytes) {
    if (faults::Hit(faults::Point::Alloc)) return nullptr;
    const size_t length = PageRounded(bytes);
    void* block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        SetLastError(errno);
        return nullptr;
    }
    // Both are protections on top: a kernel without them, or a lock limit
    // that is reached, leaves ordinary private pages.
    (void)::madvise(block, length, MADV_DONTDUMP);
    (void)::mlock(block, length);
    return block;
}

void FreeSecret(void* block, size_t bytes) {
    if (block == nullptr) return;
    const size_t length = PageRounded(bytes);
    SecureWipe(block, length);
    (void)::munlock(block, length);
    ::munmap(block, length);
}

}  // namespace zavik::platform
