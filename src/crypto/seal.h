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

// AVX2 generator (seal_avx2.cpp): the folded keystream bytes of blocks n,
// n+1, ... into bytes[block][512], as many as the widest arrangement that
// fits `maxBlocks` makes (32, 16 or 9, so `maxBlocks` is at least 9); returns
// that count. Only where SealAvx2Available(). `lookup` says how T is read;
// SealAvx2DefaultLookup() is the faster one for this CPU.
inline constexpr int kSealAvx2MinBlocks = 9;
inline constexpr int kSealAvx2MaxBlocks = 32;
enum class SealLookup { kGather, kScalarLoads };
bool SealAvx2Available();
SealLookup SealAvx2DefaultLookup();
int SealBytesAvx2(const SealTables& tables, uint32_t n, size_t maxBlocks,
                  uint8_t (*bytes)[kSealBlockWords], SealLookup lookup);

}  // namespace zavik
