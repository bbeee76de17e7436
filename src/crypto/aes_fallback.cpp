// AES-CFB128 with a vetted AES-ECB doing the rounds (aes_ecb_*.cpp), for
// CPUs without the AES instructions. Segments are batched 64 at a time so
// that one ECB call serves 64 chains: each call into the block cipher has a
// fixed cost, which eight blocks did not cover.
#include <cstring>

#include "crypto/aes.h"
#include "platform/platform.h"

namespace zavik {

bool AesCfbFallback(void* context, const uint8_t iv[16], const uint8_t* in, uint8_t* out,
                    size_t count, bool decrypt) {
    if (context == nullptr) return false;
    constexpr size_t kGroup = 64;
    uint8_t reg[kGroup][16];
    uint8_t ks[kGroup][16];
    bool ok = true;
    for (size_t base = 0; base < count && ok; base += kGroup * kAesSegment) {
        size_t length[kGroup];
        size_t chains = 0;
        for (; chains < kGroup && base + chains * kAesSegment < count; ++chains) {
            const size_t start = base + chains * kAesSegment;
            length[chains] = count - start < kAesSegment ? count - start : kAesSegment;
            std::memcpy(reg[chains], iv, 16);
        }
        for (size_t off = 0; off < kAesSegment && ok; off += 16) {
            // Only the last chain of a buffer can be short, so the live
            // chains are always a prefix.
            size_t live = 0;
            while (live < chains && length[live] > off) ++live;
            if (live == 0) break;
            if (!AesEcbBlocks(context, &reg[0][0], &ks[0][0], live)) {
                ok = false;
                break;
            }
            for (size_t s = 0; s < live; ++s) {
                const size_t at = base + s * kAesSegment + off;
                const size_t n = length[s] - off < 16 ? length[s] - off : 16;
                if (n == 16) {  // whole blocks as two words
                    uint64_t data[2], key[2], result[2];
                    std::memcpy(data, in + at, 16);
                    std::memcpy(key, ks[s], 16);
                    result[0] = data[0] ^ key[0];
                    result[1] = data[1] ^ key[1];
                    std::memcpy(out + at, result, 16);
                    std::memcpy(reg[s], decrypt ? data : result, 16);
                    continue;
                }
                for (size_t b = 0; b < n; ++b) {
                    const uint8_t data = in[at + b];
                    const uint8_t result = uint8_t(data ^ ks[s][b]);
                    out[at + b] = result;
                    reg[s][b] = decrypt ? data : result;
                }
            }
        }
    }
    platform::SecureWipe(ks, sizeof(ks));
    platform::SecureWipe(reg, sizeof(reg));
    return ok;
}

}  // namespace zavik
