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

// Folds a keystream word to the byte that meets one data byte.
inline uint8_t Fold(uint32_t x) {
    x ^= x >> 16;
    x ^= x >> 8;
    return uint8_t(x);
}

// Keystream block n folded to 512 bytes. Written once for both outputs so
// the byte path and the word path cannot drift apart.
template <typename Emit>
inline void GenerateBlock(const SealTables& tb, uint32_t n, Emit&& emit) {
    constexpr uint32_t kM = 0x7FC;
    const uint32_t* T = tb.t;
    const uint32_t* S = tb.s;
#define ZV_T(v) T[((v) & kM) >> 2]
    uint32_t A = n ^ tb.r[12];
    uint32_t B = Rotr(n, 8) ^ tb.r[13];
    uint32_t C = Rotr(n, 16) ^ tb.r[14];
    uint32_t D = Rotr(n, 24) ^ tb.r[15];
    size_t out = 0;
    for (int half = 0; half < 2; ++half) {
        B += ZV_T(A); A = Rotr(A, 9);
        C += ZV_T(B); B = Rotr(B, 9);
        D += ZV_T(C); C = Rotr(C, 9);
        A += ZV_T(D); D = Rotr(D, 9);
        const uint32_t n1 = D, n2 = B, n3 = A, n4 = C;
        B += ZV_T(A); A = Rotr(A, 9);
        C += ZV_T(B); B = Rotr(B, 9);
        D += ZV_T(C); C = Rotr(C, 9);
        A += ZV_T(D); D = Rotr(D, 9);
        for (int i = 0; i < 64; i += 2) {
            // Two iterations per pass: the odd one adds n1/n2, the even n3/n4.
            for (int odd = 1; odd >= 0; --odd) {
                const int j = i + (1 - odd);
                uint32_t P = A & kM;
                B = (B + T[P >> 2]) ^ Rotr(A, 9); A = Rotr(A, 9);
                uint32_t Q = B & kM;
                C = (C ^ T[Q >> 2]) + Rotr(B, 9); B = Rotr(B, 9);
                P = (P + C) & kM;
                D = (D + T[P >> 2]) ^ Rotr(C, 9); C = Rotr(C, 9);
                Q = (Q + D) & kM;
                A = (A ^ T[Q >> 2]) + Rotr(D, 9); D = Rotr(D, 9);
                P = (P + A) & kM;
                B ^= T[P >> 2]; A = Rotr(A, 9);
                Q = (Q + B) & kM;
                C += T[Q >> 2]; B = Rotr(B, 9);
                P = (P + C) & kM;
                D ^= T[P >> 2]; C = Rotr(C, 9);
                Q = (Q + D) & kM;
                A += T[Q >> 2]; D = Rotr(D, 9);
                emit(out + 0, B + S[4 * j]);
                emit(out + 1, C ^ S[4 * j + 1]);
                emit(out + 2, D + S[4 * j + 2]);
                emit(out + 3, A ^ S[4 * j + 3]);
                out += 4;
                if (odd) {
                    A += n1;
                    C += n2;
                } else {
                    A += n3;
                    C += n4;
                }
            }
        }
    }
#undef ZV_T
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
    GenerateBlock(tables, n, [&](size_t i, uint32_t w) { words[i] = w; });
}

void SealXor(const SealTables& tables, uint8_t* buffer, size_t count, uint32_t position) {
    alignas(64) uint8_t ks[kSealBlockWords];
    const uint32_t start = position + 17;
    uint32_t n = start >> 9;
    size_t w = start & 511;
    size_t done = 0;
    while (done < count) {
        GenerateBlock(tables, n, [&](size_t i, uint32_t x) { ks[i] = Fold(x); });
        const size_t take = (count - done < kSealBlockWords - w) ? count - done : kSealBlockWords - w;
        uint8_t* p = buffer + done;
        const uint8_t* k = ks + w;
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
    platform::SecureWipe(ks, sizeof(ks));
}

}  // namespace zavik
