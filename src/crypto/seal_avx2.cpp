// The SEAL-variant keystream with AVX2: eight blocks side by side in the
// eight lanes of a vector, eight T lookups at a time. One block is a serial
// chain of lookups; four groups of eight keep enough of them in flight.
#include "crypto/seal.h"
#include "platform/platform.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZV_AVX2 __attribute__((target("avx2")))
#endif

namespace zavik {

#if defined(__x86_64__) || defined(__i386__)

bool SealAvx2Available() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return available;
}

namespace {

ZV_AVX2 inline __m256i Rotr9(__m256i x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 9), _mm256_slli_epi32(x, 23));
}

ZV_AVX2 inline __m256i Rotr(__m256i x, int n) {
    return _mm256_or_si256(_mm256_srl_epi32(x, _mm_cvtsi32_si128(n)),
                           _mm256_sll_epi32(x, _mm_cvtsi32_si128(32 - n)));
}

// Each word's low half XORed with its high half.
ZV_AVX2 inline __m256i Half(__m256i x) { return _mm256_xor_si256(x, _mm256_srli_epi32(x, 16)); }

// Rows r[0..7] of 32-bit cells become its columns.
ZV_AVX2 inline void Transpose8(__m256i r[8]) {
    __m256i t[8];
    for (int k = 0; k < 8; k += 2) {
        t[k] = _mm256_unpacklo_epi32(r[k], r[k + 1]);
        t[k + 1] = _mm256_unpackhi_epi32(r[k], r[k + 1]);
    }
    __m256i u[8];
    for (int k = 0; k < 8; k += 4) {
        u[k] = _mm256_unpacklo_epi64(t[k], t[k + 2]);
        u[k + 1] = _mm256_unpackhi_epi64(t[k], t[k + 2]);
        u[k + 2] = _mm256_unpacklo_epi64(t[k + 1], t[k + 3]);
        u[k + 3] = _mm256_unpackhi_epi64(t[k + 1], t[k + 3]);
    }
    for (int k = 0; k < 4; ++k) {
        r[k] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x20);
        r[k + 4] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x31);
    }
}

inline uint32_t RotrScalar(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Words w[0..31] folded to bytes out[0..31] (the XOR of each word's bytes).
ZV_AVX2 inline void FoldWords32(const uint32_t* w, uint8_t* out) {
    const __m256i low = _mm256_set1_epi32(0xFF);
    __m256i v[4];
    for (int k = 0; k < 4; ++k) {
        v[k] = Half(_mm256_load_si256(reinterpret_cast<const __m256i*>(w + 8 * k)));
        v[k] = _mm256_and_si256(_mm256_xor_si256(v[k], _mm256_srli_epi32(v[k], 8)), low);
    }
    // The packs work per 128-bit half; the permutation restores word order.
    const __m256i bytes8 = _mm256_packus_epi16(_mm256_packus_epi32(v[0], v[1]),
                                               _mm256_packus_epi32(v[2], v[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_permutevar8x32_epi32(bytes8, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

// T[offset / 4] for eight byte offsets: the gather instruction, or eight
// scalar loads put together, which on AMD cores (microcoded gathers) run
// about a tenth faster.
template <bool kGather>
ZV_AVX2 inline __m256i Lookup8(const int* T, __m256i offsets) {
    if constexpr (kGather) {
        return _mm256_i32gather_epi32(T, offsets, 1);
    } else {
        alignas(32) uint32_t ix[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(ix), offsets);
        const uint8_t* tb = reinterpret_cast<const uint8_t*>(T);
        int v[8];
        for (int k = 0; k < 8; ++k) std::memcpy(&v[k], tb + ix[k], 4);
        __m128i lo = _mm_cvtsi32_si128(v[0]);
        lo = _mm_insert_epi32(lo, v[1], 1);
        lo = _mm_insert_epi32(lo, v[2], 2);
        lo = _mm_insert_epi32(lo, v[3], 3);
        __m128i hi = _mm_cvtsi32_si128(v[4]);
        hi = _mm_insert_epi32(hi, v[5], 1);
        hi = _mm_insert_epi32(hi, v[6], 2);
        hi = _mm_insert_epi32(hi, v[7], 3);
        return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    }
}

// G groups of eight blocks in vector lanes, then K blocks in general
// registers. A single group spends most of its time waiting on lookups;
// a block of scalar lookups runs alongside in that time.
template <int G, int K, bool kGather>
ZV_AVX2 void Generate(const SealTables& tb, uint32_t n, uint8_t (*bytes)[kSealBlockWords]) {
    const int* T = reinterpret_cast<const int*>(tb.t);
    const __m256i M = _mm256_set1_epi32(0x7FC);
    const __m256i oddBytes = _mm256_set1_epi16(int16_t(0xFF00));
    // (v AND M) is the byte offset of T[(v AND M) / 4].
#define ZV_GT(offset) Lookup8<kGather>(T, (offset))
#define ZV_G _Pragma("GCC unroll 8") for (int g = 0; g < G; ++g)
#define ZV_K _Pragma("GCC unroll 4") for (int k = 0; k < K; ++k)
    constexpr uint32_t kM = 0x7FC;
    const uint8_t* tBytes = reinterpret_cast<const uint8_t*>(tb.t);
    auto TS = [tBytes](uint32_t v) {
        uint32_t x;
        std::memcpy(&x, tBytes + (v & kM), 4);
        return x;
    };
    uint32_t a[K + 1], b[K + 1], c[K + 1], d[K + 1], n1[K + 1], n2[K + 1], n3[K + 1], n4[K + 1];
    // The scalar blocks' words of eight steps, folded with vectors.
    alignas(32) uint32_t words[K + 1][32];
    __m256i A[G], B[G], C[G], D[G], N1[G], N2[G], N3[G], N4[G];
    // Four keystream bytes per lane and step, transposed into place every
    // eight steps.
    alignas(32) uint32_t packed[G][8][8];
    ZV_G {
        const __m256i idx = _mm256_add_epi32(_mm256_set1_epi32(int(n + 8u * uint32_t(g))),
                                             _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        A[g] = _mm256_xor_si256(idx, _mm256_set1_epi32(int(tb.r[12])));
        B[g] = _mm256_xor_si256(Rotr(idx, 8), _mm256_set1_epi32(int(tb.r[13])));
        C[g] = _mm256_xor_si256(Rotr(idx, 16), _mm256_set1_epi32(int(tb.r[14])));
        D[g] = _mm256_xor_si256(Rotr(idx, 24), _mm256_set1_epi32(int(tb.r[15])));
    }
    ZV_K {
        const uint32_t idx = n + 8u * uint32_t(G) + uint32_t(k);
        a[k] = idx ^ tb.r[12];
        b[k] = RotrScalar(idx, 8) ^ tb.r[13];
        c[k] = RotrScalar(idx, 16) ^ tb.r[14];
        d[k] = RotrScalar(idx, 24) ^ tb.r[15];
    }
    for (int half = 0; half < 2; ++half) {
        ZV_K {
#define ZV_MIX                                                                        \
    b[k] += TS(a[k]); a[k] = RotrScalar(a[k], 9); c[k] += TS(b[k]); b[k] = RotrScalar(b[k], 9); \
    d[k] += TS(c[k]); c[k] = RotrScalar(c[k], 9); a[k] += TS(d[k]); d[k] = RotrScalar(d[k], 9);
            ZV_MIX
            n1[k] = d[k]; n2[k] = b[k]; n3[k] = a[k]; n4[k] = c[k];
            ZV_MIX
#undef ZV_MIX
        }
        ZV_G {
#define ZV_MIX                                                                                   \
    B[g] = _mm256_add_epi32(B[g], ZV_GT(_mm256_and_si256(A[g], M))); A[g] = Rotr9(A[g]);         \
    C[g] = _mm256_add_epi32(C[g], ZV_GT(_mm256_and_si256(B[g], M))); B[g] = Rotr9(B[g]);         \
    D[g] = _mm256_add_epi32(D[g], ZV_GT(_mm256_and_si256(C[g], M))); C[g] = Rotr9(C[g]);         \
    A[g] = _mm256_add_epi32(A[g], ZV_GT(_mm256_and_si256(D[g], M))); D[g] = Rotr9(D[g]);
            ZV_MIX
            N1[g] = D[g]; N2[g] = B[g]; N3[g] = A[g]; N4[g] = C[g];
            ZV_MIX
#undef ZV_MIX
        }
        for (int i = 0; i < 64; ++i) {
            __m256i P[G], Q[G];
            uint32_t p[K + 1], q[K + 1];
            ZV_G {
                P[g] = _mm256_and_si256(A[g], M);
                const __m256i r = Rotr9(A[g]);
                B[g] = _mm256_xor_si256(_mm256_add_epi32(B[g], ZV_GT(P[g])), r);
                A[g] = r;
            }
            ZV_K { p[k] = a[k] & kM; b[k] = (b[k] + TS(p[k])) ^ RotrScalar(a[k], 9); a[k] = RotrScalar(a[k], 9); }
            ZV_G {
                Q[g] = _mm256_and_si256(B[g], M);
                const __m256i r = Rotr9(B[g]);
                C[g] = _mm256_add_epi32(_mm256_xor_si256(C[g], ZV_GT(Q[g])), r);
                B[g] = r;
            }
            ZV_K { q[k] = b[k] & kM; c[k] = (c[k] ^ TS(q[k])) + RotrScalar(b[k], 9); b[k] = RotrScalar(b[k], 9); }
            ZV_G {
                P[g] = _mm256_and_si256(_mm256_add_epi32(P[g], C[g]), M);
                const __m256i r = Rotr9(C[g]);
                D[g] = _mm256_xor_si256(_mm256_add_epi32(D[g], ZV_GT(P[g])), r);
                C[g] = r;
            }
            ZV_K { p[k] = (p[k] + c[k]) & kM; d[k] = (d[k] + TS(p[k])) ^ RotrScalar(c[k], 9); c[k] = RotrScalar(c[k], 9); }
            ZV_G {
                Q[g] = _mm256_and_si256(_mm256_add_epi32(Q[g], D[g]), M);
                const __m256i r = Rotr9(D[g]);
                A[g] = _mm256_add_epi32(_mm256_xor_si256(A[g], ZV_GT(Q[g])), r);
                D[g] = r;
            }
            ZV_K { q[k] = (q[k] + d[k]) & kM; a[k] = (a[k] ^ TS(q[k])) + RotrScalar(d[k], 9); d[k] = RotrScalar(d[k], 9); }
            ZV_G {
                P[g] = _mm256_and_si256(_mm256_add_epi32(P[g], A[g]), M);
                B[g] = _mm256_xor_si256(B[g], ZV_GT(P[g]));
                A[g] = Rotr9(A[g]);
            }
            ZV_K { p[k] = (p[k] + a[k]) & kM; b[k] ^= TS(p[k]); a[k] = RotrScalar(a[k], 9); }
            ZV_G {
                Q[g] = _mm256_and_si256(_mm256_add_epi32(Q[g], B[g]), M);
                C[g] = _mm256_add_epi32(C[g], ZV_GT(Q[g]));
                B[g] = Rotr9(B[g]);
            }
            ZV_K { q[k] = (q[k] + b[k]) & kM; c[k] += TS(q[k]); b[k] = RotrScalar(b[k], 9); }
            ZV_G {
                P[g] = _mm256_and_si256(_mm256_add_epi32(P[g], C[g]), M);
                D[g] = _mm256_xor_si256(D[g], ZV_GT(P[g]));
                C[g] = Rotr9(C[g]);
            }
            ZV_K { p[k] = (p[k] + c[k]) & kM; d[k] ^= TS(p[k]); c[k] = RotrScalar(c[k], 9); }
            ZV_G {
                Q[g] = _mm256_and_si256(_mm256_add_epi32(Q[g], D[g]), M);
                A[g] = _mm256_add_epi32(A[g], ZV_GT(Q[g]));
                D[g] = Rotr9(D[g]);
            }
            ZV_K { q[k] = (q[k] + d[k]) & kM; a[k] += TS(q[k]); d[k] = RotrScalar(d[k], 9); }
            const __m256i s0 = _mm256_set1_epi32(int(tb.s[4 * i]));
            const __m256i s1 = _mm256_set1_epi32(int(tb.s[4 * i + 1]));
            const __m256i s2 = _mm256_set1_epi32(int(tb.s[4 * i + 2]));
            const __m256i s3 = _mm256_set1_epi32(int(tb.s[4 * i + 3]));
            ZV_G {
                // Four words per lane folded into four bytes: halve each word
                // (bytes 0^2 and 1^3), pair the halves of words 0 and 2, 1 and
                // 3, halve again, and interleave the two results bytewise.
                const __m256i h0 = Half(_mm256_add_epi32(B[g], s0));
                const __m256i h1 = Half(_mm256_xor_si256(C[g], s1));
                const __m256i h2 = Half(_mm256_add_epi32(D[g], s2));
                const __m256i h3 = Half(_mm256_xor_si256(A[g], s3));
                __m256i w02 = _mm256_blend_epi16(h0, _mm256_slli_epi32(h2, 16), 0xAA);
                __m256i w13 = _mm256_blend_epi16(h1, _mm256_slli_epi32(h3, 16), 0xAA);
                w02 = _mm256_xor_si256(w02, _mm256_srli_epi16(w02, 8));
                w13 = _mm256_xor_si256(w13, _mm256_slli_epi16(w13, 8));
                _mm256_store_si256(reinterpret_cast<__m256i*>(packed[g][i & 7]),
                                   _mm256_blendv_epi8(w02, w13, oddBytes));
                // i counts from 0: an even i is an odd step of the loop.
                if ((i & 1) == 0) {
                    A[g] = _mm256_add_epi32(A[g], N1[g]);
                    C[g] = _mm256_add_epi32(C[g], N2[g]);
                } else {
                    A[g] = _mm256_add_epi32(A[g], N3[g]);
                    C[g] = _mm256_add_epi32(C[g], N4[g]);
                }
            }
            ZV_K {
                uint32_t* y = words[k] + 4 * (i & 7);
                y[0] = b[k] + tb.s[4 * i];
                y[1] = c[k] ^ tb.s[4 * i + 1];
                y[2] = d[k] + tb.s[4 * i + 2];
                y[3] = a[k] ^ tb.s[4 * i + 3];
                if ((i & 1) == 0) {
                    a[k] += n1[k];
                    c[k] += n2[k];
                } else {
                    a[k] += n3[k];
                    c[k] += n4[k];
                }
            }
            // packed[g][k] holds step i - 7 + k of the group's eight blocks;
            // an 8 x 8 transpose of 32-bit cells gives 32 bytes per block.
            if ((i & 7) == 7) {
                ZV_G {
                    __m256i r[8];
                    for (int k = 0; k < 8; ++k) {
                        r[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(packed[g][k]));
                    }
                    Transpose8(r);
                    for (int l = 0; l < 8; ++l) {
                        _mm256_storeu_si256(reinterpret_cast<__m256i*>(
                                                bytes[8 * g + l] + 256 * half + 4 * (i - 7)),
                                            r[l]);
                    }
                }
                ZV_K { FoldWords32(words[k], bytes[8 * G + k] + 256 * half + 4 * (i - 7)); }
            }
        }
    }
#undef ZV_K
#undef ZV_G
#undef ZV_GT
    platform::SecureWipe(packed, sizeof(packed));
    platform::SecureWipe(words, sizeof(words));
}

}  // namespace

SealLookup SealAvx2DefaultLookup() {
    static const SealLookup lookup = [] {
        __builtin_cpu_init();
        return __builtin_cpu_is("amd") ? SealLookup::kScalarLoads : SealLookup::kGather;
    }();
    return lookup;
}

namespace {

template <bool kGather>
int Arrange(const SealTables& tables, uint32_t n, size_t maxBlocks,
            uint8_t (*bytes)[kSealBlockWords]) {
    // Fewer than four groups leave the lookups waiting on their chains;
    // nine blocks (one 4096-byte chunk with its offset of 17 words) add
    // one block in general registers to a single group.
    if (maxBlocks >= 32) {
        Generate<4, 0, kGather>(tables, n, bytes);
        return 32;
    }
    if (maxBlocks >= 16) {
        Generate<2, 0, kGather>(tables, n, bytes);
        return 16;
    }
    Generate<1, 1, kGather>(tables, n, bytes);
    return 9;
}

}  // namespace

int SealBytesAvx2(const SealTables& tables, uint32_t n, size_t maxBlocks,
                  uint8_t (*bytes)[kSealBlockWords], SealLookup lookup) {
    return lookup == SealLookup::kGather ? Arrange<true>(tables, n, maxBlocks, bytes)
                                         : Arrange<false>(tables, n, maxBlocks, bytes);
}

#else

bool SealAvx2Available() { return false; }
SealLookup SealAvx2DefaultLookup() { return SealLookup::kGather; }
int SealBytesAvx2(const SealTables&, uint32_t, size_t, uint8_t (*)[kSealBlockWords], SealLookup) {
    return 0;
}

#endif

}  // namespace zavik
