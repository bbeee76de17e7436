#include "freed_memory_scan.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#    define ZAVIK_TEST_HAVE_ASAN 1
#elif defined(__has_feature)
#    if __has_feature(address_sanitizer)
#        define ZAVIK_TEST_HAVE_ASAN 1
#    endif
#endif

#if defined(ZAVIK_TEST_HAVE_ASAN)
// The sanitizer allocator interface (sanitizer/allocator_interface.h, which
// g++ does not install).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                              void (*freeHook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_get_ownership(const volatile void* p);
void __sanitizer_print_stack_trace();
}
#endif

namespace zavik::test {
namespace {

constexpr size_t kMaxHits = 64;
[[maybe_unused]] constexpr size_t kStacksShown = 4;  // used with AddressSanitizer only

// Read by the hook, which must not allocate: fixed storage, filled before
// the thread's scan starts.
std::vector<std::string> gSecrets;
FreedMemoryScan::Hit gHits[kMaxHits];
std::atomic<size_t> gHitCount{0};
std::atomic<size_t> gBlocks{0};
thread_local bool tScanning = false;

// Plain search: the hook runs inside the allocator, so nothing fancy.
[[maybe_unused]] bool Contains(const unsigned char* block, size_t size, const std::string& secret) {
    if (secret.empty() || size < secret.size()) return false;
    const unsigned char first = static_cast<unsigned char>(secret[0]);
    for (size_t at = 0; at + secret.size() <= size; ++at) {
        if (block[at] == first && std::memcmp(block + at, secret.data(), secret.size()) == 0) return true;
    }
    return false;
}

#if defined(ZAVIK_TEST_HAVE_ASAN)
void OnMalloc(const volatile void*, size_t) {}

void OnFree(const volatile void* pointer) {
    if (!tScanning || pointer == nullptr || __sanitizer_get_ownership(pointer) == 0) return;
    tScanning = false;  // no scanning of what reporting itself frees
    const size_t size = __sanitizer_get_allocated_size(pointer);
    const auto* block = const_cast<const unsigned char*>(static_cast<const volatile unsigned char*>(pointer));
    gBlocks.fetch_add(1);
    for (size_t i = 0; i < gSecrets.size(); ++i) {
        if (!Contains(block, size, gSecrets[i])) continue;
        size_t slot = gHitCount.fetch_add(1);
        if (slot < kMaxHits) gHits[slot] = FreedMemoryScan::Hit{i, size};
        if (slot < kStacksShown) {
            std::fprintf(stderr, "freed block of %zu bytes still holds secret %zu, released at:\n", size, i);
            __sanitizer_print_stack_trace();
        }
    }
    tScanning = true;
}

bool InstallHooks() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
    return installed;
}
#endif

}  // namespace

bool FreedMemoryScan::Available() {
#if defined(ZAVIK_TEST_HAVE_ASAN)
    return InstallHooks();
#else
    return false;
#endif
}

FreedMemoryScan::FreedMemoryScan(std::vector<std::string> secrets) {
    gSecrets = std::move(secrets);
    gHitCount = 0;
    gBlocks = 0;
    Resume();
}

FreedMemoryScan::~FreedMemoryScan() {
    Pause();
    gSecrets.clear();
}

void FreedMemoryScan::Pause() { tScanning = false; }
void FreedMemoryScan::Resume() { tScanning = Available(); }

std::vector<FreedMemoryScan::Hit> FreedMemoryScan::Hits() const {
    size_t count = std::min(gHitCount.load(), kMaxHits);
    return std::vector<Hit>(gHits, gHits + count);
}

size_t FreedMemoryScan::BlocksSeen() const { return gBlocks.load(); }

}  // namespace zavik::test
