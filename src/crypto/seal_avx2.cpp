// The SEAL-variant keystream with AVX2: eight blocks side by side in the
// eight lanes of a vector, the T lookups as gathers. One block is a serial
// chain of lookups; two groups of eight keep enough of them in flight.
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

// The XOR of a word's four bytes, in its low byte.
ZV_AVX2 inline __m256i Fold(__m256i x) {
    x = _mm256_xor_si256(x, _mm256_srli_epi32(x, 16));
    return _mm256_xor_si256(x, _mm256_srli_epi32(x, 8));
}

template <int G>
ZV_AVX2 void Generate(const SealTables& tb, uint32_t n, uint8_t (*bytes)[kSealBlockWords]) {
    const int* T = reinterpret_cast<const int*>(tb.t);
    const __m256i M = _mm256_set1_epi32(0x7FC);
    const __m256i low = _mm256_set1_epi32(0xFF);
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
                const __m256i y0 = _mm256_and_si256(Fold(_mm256_add_epi32(B[g], s0)), low);
                const __m256i y1 = _mm256_and_si256(Fold(_mm256_xor_si256(C[g], s1)), low);
                const __m256i y2 = _mm256_and_si256(Fold(_mm256_add_epi32(D[g], s2)), low);
                const __m256i y3 = Fold(_mm256_xor_si256(A[g], s3));
                const __m256i four = _mm256_or_si256(
                    _mm256_or_si256(y0, _mm256_slli_epi32(y1, 8)),
                    _mm256_or_si256(_mm256_slli_epi32(y2, 16), _mm256_slli_epi32(y3, 24)));
                _mm256_store_si256(reinterpret_cast<__m256i*>(packed[g][i]), four);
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
        ZV_G {
            for (int l = 0; l < 8; ++l) {
                uint8_t* out = bytes[8 * g + l] + 256 * half;
                for (int i = 0; i < 64; ++i) std::memcpy(out + 4 * i, &packed[g][i][l], 4);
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
    if (groups >= 2) {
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
