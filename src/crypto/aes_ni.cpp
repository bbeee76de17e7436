// AES-CFB128 with the AES instructions. Every 512-byte segment restarts from
// the IV, so the eight segments of a 4096-byte chunk are independent CFB
// chains; running them interleaved hides the latency of each AESENC, which a
// single serial CFB chain cannot.
#include "crypto/aes.h"

#include <cstring>

#include "platform/platform.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ZV_AESNI __attribute__((target("aes,sse4.1")))
#define ZV_VAES __attribute__((target("aes,sse4.1,avx2,vaes")))
#endif

namespace zavik {

#if defined(__x86_64__) || defined(__i386__)

bool AesNiAvailable() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
    }();
    return available;
}

bool AesVaesAvailable() {
    static const bool available = [] {
        __builtin_cpu_init();
        unsigned a = 0, b = 0, c = 0, d = 0;
        // VAES: leaf 7, ECX bit 9; AVX2 (with the OS saving YMM) per the builtin.
        return AesNiAvailable() && __builtin_cpu_supports("avx2") &&
               __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (c & (1u << 9)) != 0;
    }();
    return available;
}

namespace {

constexpr int kChains = 8;
constexpr int kWideChains = 16;

// Sixteen full segments (8192 bytes) as interleaved chains, two per YMM
// register: enough independent rounds in flight for two AES units.
ZV_VAES void SixteenChains(const __m128i* rk, uint32_t rounds, __m128i iv, const uint8_t* in,
                           uint8_t* out, bool decrypt) {
    constexpr int kRegs = kWideChains / 2;
    __m256i key[15];
    for (uint32_t r = 0; r <= rounds; ++r) key[r] = _mm256_broadcastsi128_si256(_mm_load_si128(rk + r));
    __m256i reg[kRegs];
#pragma GCC unroll 8
    for (int j = 0; j < kRegs; ++j) reg[j] = _mm256_broadcastsi128_si256(iv);
    for (size_t off = 0; off < kAesSegment; off += 16) {
        // The sixteen streams are too short for the hardware prefetcher to
        // catch; bring in the next 8192 bytes while these are enciphered.
        const uint8_t* ahead = in + kWideChains * kAesSegment + off * kWideChains;
        for (int line = 0; line < 4; ++line) {
            _mm_prefetch(reinterpret_cast<const char*>(ahead + 64 * line), _MM_HINT_T0);
        }
        __m256i x[kRegs];
#pragma GCC unroll 8
        for (int j = 0; j < kRegs; ++j) x[j] = _mm256_xor_si256(reg[j], key[0]);
        for (uint32_t r = 1; r < rounds; ++r) {
#pragma GCC unroll 8
            for (int j = 0; j < kRegs; ++j) x[j] = _mm256_aesenc_epi128(x[j], key[r]);
        }
#pragma GCC unroll 8
        for (int j = 0; j < kRegs; ++j) {
            const size_t lo = size_t(2 * j) * kAesSegment + off;
            const size_t hi = lo + kAesSegment;
            const __m256i data = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + lo))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + hi)), 1);
            const __m256i result = _mm256_xor_si256(data, _mm256_aesenclast_epi128(x[j], key[rounds]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + lo), _mm256_castsi256_si128(result));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + hi), _mm256_extracti128_si256(result, 1));
            reg[j] = decrypt ? data : result;
        }
    }
}

ZV_AESNI inline __m128i EncryptBlock(const __m128i* rk, uint32_t rounds, __m128i x) {
    x = _mm_xor_si128(x, _mm_load_si128(rk));
    for (uint32_t r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, _mm_load_si128(rk + r));
    return _mm_aesenclast_si128(x, _mm_load_si128(rk + rounds));
}

// Eight full segments (4096 bytes) as interleaved chains.
ZV_AESNI void EightChains(const __m128i* rk, uint32_t rounds, __m128i iv, const uint8_t* in,
                          uint8_t* out, bool decrypt) {
    __m128i reg[kChains];
#pragma GCC unroll 8
    for (int s = 0; s < kChains; ++s) reg[s] = iv;
    for (size_t off = 0; off < kAesSegment; off += 16) {
        // As for sixteen chains: fetch the next 4096 bytes meanwhile (a
        // prefetch never faults, so the end of the buffer needs no check).
        const uint8_t* ahead = in + kChains * kAesSegment + off * kChains;
        _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(ahead + 64), _MM_HINT_T0);
        __m128i x[kChains];
        const __m128i k0 = _mm_load_si128(rk);
#pragma GCC unroll 8
        for (int s = 0; s < kChains; ++s) x[s] = _mm_xor_si128(reg[s], k0);
        for (uint32_t r = 1; r < rounds; ++r) {
            const __m128i k = _mm_load_si128(rk + r);
#pragma GCC unroll 8
            for (int s = 0; s < kChains; ++s) x[s] = _mm_aesenc_si128(x[s], k);
        }
        const __m128i kl = _mm_load_si128(rk + rounds);
#pragma GCC unroll 8
        for (int s = 0; s < kChains; ++s) {
            const size_t at = size_t(s) * kAesSegment + off;
            const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at));
            const __m128i result = _mm_xor_si128(data, _mm_aesenclast_si128(x[s], kl));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), result);
            reg[s] = decrypt ? data : result;
        }
    }
}

// One segment of up to 512 bytes, the last 16-byte step possibly partial.
ZV_AESNI void OneChain(const __m128i* rk, uint32_t rounds, __m128i iv, const uint8_t* in,
                       uint8_t* out, size_t length, bool decrypt) {
    __m128i reg = iv;
    size_t off = 0;
    for (; off + 16 <= length; off += 16) {
        const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + off));
        const __m128i result = _mm_xor_si128(data, EncryptBlock(rk, rounds, reg));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + off), result);
        reg = decrypt ? data : result;
    }
    if (off < length) {
        alignas(16) uint8_t ks[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(ks), EncryptBlock(rk, rounds, reg));
        for (size_t i = 0; off + i < length; ++i) out[off + i] = uint8_t(in[off + i] ^ ks[i]);
        platform::SecureWipe(ks, sizeof(ks));
    }
}

// The compiler spills round keys (the key schedule) and keystream blocks
// into the frames of the routines above, in slots no wipe in their source
// can name. A frame at the same depth, wiped after them, covers those slots.
__attribute__((noinline)) void WipeSpilledFrames() {
    uint8_t area[4096];
    platform::SecureWipe(area, sizeof(area));
}

}  // namespace

ZV_AESNI void AesCfbNi(const AesSchedule& schedule, const uint8_t iv[16], const uint8_t* in,
                       uint8_t* out, size_t count, bool decrypt, bool allowWide) {
    const auto* rk = reinterpret_cast<const __m128i*>(schedule.roundKeys);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    size_t done = 0;
    if (allowWide && AesVaesAvailable()) {
        for (; count - done >= kWideChains * kAesSegment; done += kWideChains * kAesSegment) {
            SixteenChains(rk, schedule.rounds, v, in + done, out + done, decrypt);
        }
    }
    for (; count - done >= kChains * kAesSegment; done += kChains * kAesSegment) {
        EightChains(rk, schedule.rounds, v, in + done, out + done, decrypt);
    }
    for (; done < count; done += kAesSegment) {
        const size_t length = count - done < kAesSegment ? count - done : kAesSegment;
        OneChain(rk, schedule.rounds, v, in + done, out + done, length, decrypt);
    }
    WipeSpilledFrames();
}

#else

bool AesNiAvailable() { return false; }
bool AesVaesAvailable() { return false; }

void AesCfbNi(const AesSchedule&, const uint8_t*, const uint8_t*, uint8_t*, size_t, bool, bool) {}

#endif

}  // namespace zavik
