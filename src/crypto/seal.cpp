#include "crypto/seal.h"

#include <cstring>

#include "crypto/sha0.h"
#include "platform/platform.h"

namespace zavik {

namespace {

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Γ(i) for i = first .. first + count - 1.
void Gamma(const uint32_t key[5], uint32_t first, uint32_t* out, size_t count) {
    uint32_t block[16] = {};
    uint32_t h[5];
    uint32_t cached = 0xFFFFFFFFu;
    for (size_t k = 0; k < count; ++k) {
        const uint32_t i = first + uint32_t(k);
        if (i / 5 != cached) {
            cached = i / 5;
            block[0] = cached;
            std::memcpy(h, key, sizeof(h));
            Sha0Compress(h, block);
        }
        out[k] = h[i % 5];
    }
    platform::SecureWipe(h, sizeof(h));
}

// Folds each keystream word to the byte that meets one data byte (the XOR
// of its four bytes), eight words at a time.
inline void FoldBlock(const uint32_t* words, uint8_t* out) {
    typedef uint32_t Words8 __attribute__((vector_size(32)));
    typedef uint8_t Bytes8 __attribute__((vector_size(8)));
    for (size_t i = 0; i < kSealBlockWords; i += 8) {
        Words8 x;
        std::memcpy(&x, words + i, sizeof(x));
        x ^= x >> 16;
        x ^= x >> 8;
        const Bytes8 b = __builtin_convertvector(x, Bytes8);
        std::memcpy(out + i, &b, sizeof(b));
    }
}

// Keystream blocks n, n+1, ..., n+N-1, each word handed to emit(lane, index,
// word). One block is a long serial chain of table lookups; N independent
// blocks interleaved let the CPU overlap their chains. Written once for both
// outputs so the byte path and the word path cannot drift apart.
template <int N, typename Emit>
inline void GenerateBlocks(const SealTables& tb, uint32_t n, Emit&& emit) {
    constexpr uint32_t kM = 0x7FC;
    const uint8_t* tBytes = reinterpret_cast<const uint8_t*>(tb.t);
    auto TB = [tBytes](uint32_t offset) { return *reinterpret_cast<const uint32_t*>(tBytes + offset); };
    const uint32_t* S = tb.s;
    uint32_t A[N], B[N], C[N], D[N], n1[N], n2[N], n3[N], n4[N];
#define ZV_LANES _Pragma("GCC unroll 8") for (int l = 0; l < N; ++l)
// T[(v AND M) / 4] as a byte offset: M keeps the offset word-aligned.
#define ZV_T(v) TB((v) & kM)
    ZV_LANES {
        const uint32_t idx = n + uint32_t(l);
        A[l] = idx ^ tb.r[12];
        B[l] = Rotr(idx, 8) ^ tb.r[13];
        C[l] = Rotr(idx, 16) ^ tb.r[14];
        D[l] = Rotr(idx, 24) ^ tb.r[15];
    }
    size_t out = 0;
    for (int half = 0; half < 2; ++half) {
        ZV_LANES {
            B[l] += ZV_T(A[l]); A[l] = Rotr(A[l], 9);
            C[l] += ZV_T(B[l]); B[l] = Rotr(B[l], 9);
            D[l] += ZV_T(C[l]); C[l] = Rotr(C[l], 9);
            A[l] += ZV_T(D[l]); D[l] = Rotr(D[l], 9);
            n1[l] = D[l]; n2[l] = B[l]; n3[l] = A[l]; n4[l] = C[l];
            B[l] += ZV_T(A[l]); A[l] = Rotr(A[l], 9);
            C[l] += ZV_T(B[l]); B[l] = Rotr(B[l], 9);
            D[l] += ZV_T(C[l]); C[l] = Rotr(C[l], 9);
            A[l] += ZV_T(D[l]); D[l] = Rotr(D[l], 9);
        }
        for (int i = 0; i < 64; ++i) {
            // Each statement runs across all lanes before the next, so the
            // lanes' chains sit side by side in the instruction stream.
            uint32_t P[N], Q[N];
            ZV_LANES { P[l] = A[l] & kM; B[l] = (B[l] + TB(P[l])) ^ Rotr(A[l], 9); A[l] = Rotr(A[l], 9); }
            ZV_LANES { Q[l] = B[l] & kM; C[l] = (C[l] ^ TB(Q[l])) + Rotr(B[l], 9); B[l] = Rotr(B[l], 9); }
            ZV_LANES { P[l] = (P[l] + C[l]) & kM; D[l] = (D[l] + TB(P[l])) ^ Rotr(C[l], 9); C[l] = Rotr(C[l], 9); }
            ZV_LANES { Q[l] = (Q[l] + D[l]) & kM; A[l] = (A[l] ^ TB(Q[l])) + Rotr(D[l], 9); D[l] = Rotr(D[l], 9); }
            ZV_LANES { P[l] = (P[l] + A[l]) & kM; B[l] ^= TB(P[l]); A[l] = Rotr(A[l], 9); }
            ZV_LANES { Q[l] = (Q[l] + B[l]) & kM; C[l] += TB(Q[l]); B[l] = Rotr(B[l], 9); }
            ZV_LANES { P[l] = (P[l] + C[l]) & kM; D[l] ^= TB(P[l]); C[l] = Rotr(C[l], 9); }
            ZV_LANES { Q[l] = (Q[l] + D[l]) & kM; A[l] += TB(Q[l]); D[l] = Rotr(D[l], 9); }
            ZV_LANES {
                emit(l, out + 0, B[l] + S[4 * i]);
                emit(l, out + 1, C[l] ^ S[4 * i + 1]);
                emit(l, out + 2, D[l] + S[4 * i + 2]);
                emit(l, out + 3, A[l] ^ S[4 * i + 3]);
            }
            // i counts from 0 here: an even i is an odd step of the loop.
            if ((i & 1) == 0) {
                ZV_LANES { A[l] += n1[l]; C[l] += n2[l]; }
            } else {
                ZV_LANES { A[l] += n3[l]; C[l] += n4[l]; }
            }
            out += 4;
        }
    }
#undef ZV_T
#undef ZV_LANES
}

template <int N>
void PortableGroup(const SealTables& tables, uint32_t n, uint32_t (*words)[kSealBlockWords],
                   uint8_t (*bytes)[kSealBlockWords]) {
    GenerateBlocks<N>(tables, n, [&](int l, size_t i, uint32_t x) { words[l][i] = x; });
    for (int l = 0; l < N; ++l) FoldBlock(words[l], bytes[l]);
}

// Folded keystream bytes of `blocks` (1 to 8) blocks from n on.
void PortableBytes(const SealTables& tables, uint32_t n, int blocks,
                   uint32_t (*words)[kSealBlockWords], uint8_t (*bytes)[kSealBlockWords]) {
    switch (blocks) {
        case 1: PortableGroup<1>(tables, n, words, bytes); break;
        case 2: PortableGroup<2>(tables, n, words, bytes); break;
        case 3: PortableGroup<3>(tables, n, words, bytes); break;
        case 4: PortableGroup<4>(tables, n, words, bytes); break;
        case 5: PortableGroup<5>(tables, n, words, bytes); break;
        case 6: PortableGroup<6>(tables, n, words, bytes); break;
        case 7: PortableGroup<7>(tables, n, words, bytes); break;
        default: PortableGroup<8>(tables, n, words, bytes); break;
    }
}

}  // namespace

void SealBuildTables(const uint8_t key[kSealKeySize], SealTables& tables) {
    uint32_t h[5];
    for (int i = 0; i < 5; ++i) {
        h[i] = uint32_t(key[4 * i]) << 24 | uint32_t(key[4 * i + 1]) << 16 |
               uint32_t(key[4 * i + 2]) << 8 | uint32_t(key[4 * i + 3]);
    }
    Gamma(h, 0, tables.t, 512);
    Gamma(h, 0x1000, tables.s, 256);
    Gamma(h, 0x2000, tables.r, 16);
    platform::SecureWipe(h, sizeof(h));
}

void SealBlock(const SealTables& tables, uint32_t n, uint32_t words[kSealBlockWords]) {
    GenerateBlocks<1>(tables, n, [&](int, size_t i, uint32_t w) { words[i] = w; });
}

void SealXor(const SealTables& tables, uint8_t* buffer, size_t count, uint32_t position,
             bool portableOnly) {
    constexpr int kMaxBlocks = 32;
    constexpr int kLanes = 4;
    alignas(64) uint32_t words[8][kSealBlockWords];
    alignas(64) uint8_t ks[kMaxBlocks][kSealBlockWords];
    const bool avx2 = !portableOnly && SealAvx2Available();
    const uint32_t start = position + 17;
    uint32_t n = start >> 9;
    size_t w = start & 511;
    size_t done = 0;
    while (done < count) {
        // Blocks still needed from block n on; the widest generator that
        // needs no more than those runs. Eight AVX2 lanes alone wait on their
        // gathers, so they run only as four or two groups of eight.
        const size_t needed = (w + (count - done) + kSealBlockWords - 1) / kSealBlockWords;
        int blocks;
        if (avx2 && needed >= 32) {
            SealBytesAvx2(tables, n, 4, ks);
            blocks = 32;
        } else if (avx2 && needed >= 16) {
            SealBytesAvx2(tables, n, 2, ks);
            blocks = 16;
        } else {
            // Groups of four; what is left below nine blocks goes as one
            // group, since a group of one or two waits on its own chain.
            blocks = needed >= 9 ? kLanes : int(needed);
            PortableBytes(tables, n, blocks, words, ks);
        }
        for (int l = 0; l < blocks && done < count; ++l) {
            const size_t take = (count - done < kSealBlockWords - w) ? count - done : kSealBlockWords - w;
            uint8_t* p = buffer + done;
            const uint8_t* k = ks[l] + w;
            size_t i = 0;
            for (; i + 8 <= take; i += 8) {
                uint64_t a, b;
                std::memcpy(&a, p + i, 8);
                std::memcpy(&b, k + i, 8);
                a ^= b;
                std::memcpy(p + i, &a, 8);
            }
            for (; i < take; ++i) p[i] ^= k[i];
            done += take;
            w = 0;
            ++n;
        }
    }
    platform::SecureWipe(words, sizeof(words));
    platform::SecureWipe(ks, sizeof(ks));
}

}  // namespace zavik
