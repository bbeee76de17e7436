#include "crypto/aes.h"

#include <array>
#include <cstring>

#include "platform/platform.h"

namespace zavik {

namespace {

constexpr uint8_t XTime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// The FIPS 197 S-box: multiplicative inverse in GF(2^8) (through powers of
// the generator 3), then the affine map.
constexpr std::array<uint8_t, 256> MakeSbox() {
    std::array<uint8_t, 256> exp{}, log{};
    uint8_t x = 1;
    for (int i = 0; i < 255; ++i) {
        exp[i] = x;
        log[x] = uint8_t(i);
        x = uint8_t(x ^ XTime(x));  // x * 3
    }
    std::array<uint8_t, 256> box{};
    for (int v = 0; v < 256; ++v) {
        const uint8_t inv = v == 0 ? 0 : exp[(255 - log[v]) % 255];
        uint8_t s = inv;
        for (int r = 1; r <= 4; ++r) s ^= uint8_t((inv << r) | (inv >> (8 - r)));
        box[v] = uint8_t(s ^ 0x63);
    }
    return box;
}

constexpr auto kSbox = MakeSbox();
static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xED && kSbox[0xFF] == 0x16);

}  // namespace

void AesExpandKey(const uint8_t* key, size_t keyLength, AesSchedule& schedule) {
    const size_t nk = keyLength / 4;
    const size_t rounds = nk + 6;
    const size_t total = 4 * (rounds + 1);
    uint8_t w[60][4];
    for (size_t i = 0; i < nk; ++i) std::memcpy(w[i], key + 4 * i, 4);
    uint8_t rcon = 1;
    for (size_t i = nk; i < total; ++i) {
        uint8_t t[4];
        std::memcpy(t, w[i - 1], 4);
        if (i % nk == 0) {
            const uint8_t first = t[0];
            t[0] = uint8_t(kSbox[t[1]] ^ rcon);
            t[1] = kSbox[t[2]];
            t[2] = kSbox[t[3]];
            t[3] = kSbox[first];
            rcon = XTime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            for (auto& b : t) b = kSbox[b];
        }
        for (int b = 0; b < 4; ++b) w[i][b] = uint8_t(w[i - nk][b] ^ t[b]);
    }
    std::memcpy(schedule.roundKeys, w, total * 4);
    schedule.rounds = uint32_t(rounds);
    platform::SecureWipe(w, sizeof(w));
}

}  // namespace zavik
