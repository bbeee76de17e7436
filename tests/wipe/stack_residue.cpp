// Key material must not outlive the cipher code on the stack. Built from the
// cipher sources at -O2 without sanitizers (see tests/CMakeLists.txt): that
// is where a plain memset before return is dead-store eliminated, so a wipe
// that the optimiser drops shows up here and not in a debug build.
//
// Each case runs a cipher routine from a fixed stack depth, then a probe at
// the same depth reads the stack area below it and searches it for bytes
// only that routine's temporaries held. Exit status 0: nothing left.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/aes.h"
#include "crypto/sm4.h"

namespace {

constexpr size_t kProbeBytes = 64 * 1024;

// Copies what lies on the stack below the caller's frame. The empty asm
// tells the compiler the area may have been written, so the read is real.
__attribute__((noinline)) void ProbeStack(std::vector<uint8_t>& out) {
    alignas(64) uint8_t area[kProbeBytes];
    __asm__ __volatile__("" : : "r"(area) : "memory");
    out.assign(area, area + sizeof area);
    __asm__ __volatile__("" : : "r"(area) : "memory");
}

bool Contains(const std::vector<uint8_t>& haystack, const uint8_t* needle, size_t length) {
    for (size_t i = 0; i + length <= haystack.size(); ++i) {
        if (std::memcmp(haystack.data() + i, needle, length) == 0) return true;
    }
    return false;
}

// Each case: runs the routine, then probes, from the same caller.
template <typename Run>
bool LeavesOnStack(Run run, const uint8_t* needle, size_t length) {
    run();
    std::vector<uint8_t> stack;
    ProbeStack(stack);
    return Contains(stack, needle, length);
}

const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const uint8_t kIv[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                         0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

int failures = 0;

void Report(const char* name, bool left) {
    std::printf("%-44s %s\n", name, left ? "LEFT ON THE STACK" : "wiped");
    if (left) ++failures;
}

}  // namespace

int main() {
    using namespace zavik;
    static AesSchedule schedule;
    AesExpandKey(kKey, sizeof kKey, schedule);

    if (AesNiAvailable()) {
        // A 15-byte tail: its keystream block goes through a stack buffer;
        // with zero input the output is that keystream.
        static std::vector<uint8_t> zeros(15, 0), out(15, 0);
        Report("AES-NI tail keystream block", LeavesOnStack(
            [] { AesCfbNi(schedule, kIv, zeros.data(), out.data(), zeros.size(), false, false); },
            out.data(), out.size()));
    }
    if (AesVaesAvailable()) {
        // The wide path broadcasts every round key into a 256-bit register;
        // round key 0 of AES-128 is the key, so the spilled copy is key||key.
        static std::vector<uint8_t> data(16 * kAesSegment, 0x5a);
        uint8_t twice[32];
        std::memcpy(twice, kKey, 16);
        std::memcpy(twice + 16, kKey, 16);
        Report("AES-NI wide round-key copies", LeavesOnStack(
            [] { AesCfbNi(schedule, kIv, data.data(), data.data(), data.size(), false, true); },
            twice, sizeof twice));
    } else {
        std::printf("%-44s not available on this CPU\n", "AES-NI wide round-key copies");
    }

    static uint32_t roundKeys[32];
    Report("SM4 key expansion", LeavesOnStack([] { Sm4ExpandKey(kKey, roundKeys); },
                                              reinterpret_cast<const uint8_t*>(roundKeys + 28), 16));
    static uint8_t block[16];
    Report("SM4 block state", LeavesOnStack([] { Sm4EncryptBlock(roundKeys, kIv, block); },
                                            reinterpret_cast<const uint8_t*>(roundKeys + 31), 4));
    return failures == 0 ? 0 : 1;
}
