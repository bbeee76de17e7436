// The SEAL-variant keystream with AVX2: eight blocks side by side in the
// eight lanes of a vector, the T lookups as gathers. One block is a serial
// chain of lookups; four groups of eight keep enough of them in flight.
#include "crypto/seal.h"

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

template <int G>
ZV_AVX2 void Generate(const SealTables& tb, uint32_t n, uint8_t (*bytes)[kSealBlockWords]) {
    const int* T = reinterpret_cast<const int*>(tb.t);
    const __m256i M = _mm256_set1_epi32(0x7FC);
    const __m256i oddBytes = _mm256_set1_epi16(int16_t(0xFF00));
    // Gathers with scale 1 take (v AND M) as the byte offset of T[(v AND M) / 4].
#define ZV_GT(offset) _mm256_i32gather_epi32(T, (offset), 1)
#define ZV_G for (int g = 0; g < G; ++g)
    __m256i A[G], B[G], C[G], D[G], N1[G], N2[G], N3[G], N4[G];
    // Four keystream bytes per lane and step, transposed into place per half.
    alignas(32) uint32_t packed[G][64][8];
    ZV_G {
        const __m256i idx = _mm256_add_epi32(_mm256_set1_epi32(int(n + 8u * uint32_t(g))),
                                             _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        A[g] = _mm256_xor_si256(idx, _mm256_set1_epi32(int(tb.r[12])));
        B[g] = _mm256_xor_si256(Rotr(idx, 8), _mm256_set1_epi32(int(tb.r[13])));
        C[g] = _mm256_xor_si256(Rotr(idx, 16), _mm256_set1_epi32(int(tb.r[14])));
        D[g] = _mm256_xor_si256(Rotr(idx, 24), _mm256_set1_epi32(int(tb.r[15])));
    }
    for (int half = 0; half < 2; ++half) {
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
            ZV_G {
                P[g] = _mm256_and_si256(A[g], M);
                const __m256i r = Rotr9(A[g]);
                B[g] = _mm256_xor_si256(_mm256_add_epi32(B[g], ZV_GT(P[g])), r);
                A[g] = r;
            }
            ZV_G {
                Q[g] = _mm256_and_si256(B[g], M);
                const __m256i r = Rotr9(B[g]);
                C[g] = _mm256_add_epi32(_mm256_xor_si256(C[g], ZV_GT(Q[g])), r);
                B[g] = r;
            }
            ZV_G {
                P[g] = _mm256_and_si256(_mm256_add_epi32(P[g], C[g]), M);
                const __m256i r = Rotr9(C[g]);
                D[g] = _mm256_xor_si256(_mm256_add_epi32(D[g], ZV_GT(P[g])), r);
                C[g] = r;
            }
            ZV_G {
                Q[g] = _mm256_and_si256(_mm256_add_epi32(Q[g], D[g]), M);
                const __m256i r = Rotr9(D[g]);
                A[g] = _mm256_add_epi32(_mm256_xor_si256(A[g], ZV_GT(Q[g])), r);
                D[g] = r;
            }
            ZV_G {
                P[g] = _mm256_and_si256(_mm256_add_epi32(P[g], A[g]), M);
                B[g] = _mm256_xor_si256(B[g], ZV_GT(P[g]));
                A[g] = Rotr9(A[g]);
            }
            ZV_G {
                Q[g] = _mm256_and_si256(_mm256_add_epi32(Q[g], B[g]), M);
                C[g] = _mm256_add_epi32(C[g], ZV_GT(Q[g]));
                B[g] = Rotr9(B[g]);
            }
            ZV_G {
                P[g] = _mm256_and_si256(_mm256_add_epi32(P[g], C[g]), M);
                D[g] = _mm256_xor_si256(D[g], ZV_GT(P[g]));
                C[g] = Rotr9(C[g]);
            }
            ZV_G {
                Q[g] = _mm256_and_si256(_mm256_add_epi32(Q[g], D[g]), M);
                A[g] = _mm256_add_epi32(A[g], ZV_GT(Q[g]));
                D[g] = Rotr9(D[g]);
            }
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
                _mm256_store_si256(reinterpret_cast<__m256i*>(packed[g][i]),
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
        }
        // packed[g][i] holds step i of the group's eight blocks; an 8 x 8
        // transpose of 32-bit cells turns eight steps into 32 bytes per block.
        ZV_G {
            for (int i = 0; i < 64; i += 8) {
                __m256i r[8];
                for (int k = 0; k < 8; ++k) {
                    r[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(packed[g][i + k]));
                }
                Transpose8(r);
                for (int l = 0; l < 8; ++l) {
                    _mm256_storeu_si256(
                        reinterpret_cast<__m256i*>(bytes[8 * g + l] + 256 * half + 4 * i), r[l]);
                }
            }
        }
    }
#undef ZV_G
#undef ZV_GT
    std::memset(packed, 0, sizeof(packed));
    __asm__ __volatile__("" : : "r"(packed) : "memory");  // keep the wipe
}

}  // namespace

void SealBytesAvx2(const SealTables& tables, uint32_t n, int groups,
                   uint8_t (*bytes)[kSealBlockWords]) {
    if (groups >= 4) {
        Generate<4>(tables, n, bytes);
    } else if (groups >= 2) {
        Generate<2>(tables, n, bytes);
    } else {
        Generate<1>(tables, n, bytes);
    }
}

#else

bool SealAvx2Available() { return false; }
void SealBytesAvx2(const SealTables&, uint32_t, int, uint8_t (*)[kSealBlockWords]) {}

#endif

}  // namespace zavik
