// The SEAL-based keystream of content algorithm 1: SEAL's tables and inner
// loop with this format's own block set-up (R[12..15] for every block, the
// n-values taken after the first mixing round, no third round).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zavik {

inline constexpr size_t kSealKeySize = 20;
inline constexpr size_t kSealBlockWords = 512;

struct SealTables {
    uint32_t t[512];
    uint32_t s[256];
    uint32_t r[16];
};

// T, S and R from the 20-byte key (159 SHA-0 compressions).
void SealBuildTables(const uint8_t key[kSealKeySize], SealTables& tables);

// The 512 keystream words of block n.
void SealBlock(const SealTables& tables, uint32_t n, uint32_t words[kSealBlockWords]);

// XORs `count` bytes in place: the byte at file offset p meets the XOR of the
// four bytes of keystream word p + 17 (32-bit arithmetic). `portableOnly`
// keeps to the scalar generator (tests compare both).
void SealXor(const SealTables& tables, uint8_t* buffer, size_t count, uint32_t position,
             bool portableOnly = false);

// AVX2 generator (seal_avx2.cpp): the folded keystream bytes of the 8 * groups
// blocks n, n+1, ... (groups 1, 2 or 4) into bytes[block][512]. Only where
// SealAvx2Available().
bool SealAvx2Available();
void SealBytesAvx2(const SealTables& tables, uint32_t n, int groups,
                   uint8_t (*bytes)[kSealBlockWords]);

}  // namespace zavik
