// AES (FIPS 197) in CFB mode with 128-bit segments, restarted from the IV at
// every 512-byte segment of a buffer. Two implementations run the rounds:
// our own AES-NI code (aes_ni.cpp) and, for CPUs without the instructions,
// a vetted AES-ECB (libcrypto on POSIX, CNG on Windows: aes_ecb_*.cpp)
// driving our CFB code (aes_fallback.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zavik {

inline constexpr size_t kAesSegment = 512;

// Encryption round keys in byte order, as the AES instructions load them.
struct AesSchedule {
    alignas(16) uint8_t roundKeys[15][16];
    uint32_t rounds;  // 10, 12 or 14
};

// FIPS 197 key expansion; keyLength is 16, 24 or 32.
void AesExpandKey(const uint8_t* key, size_t keyLength, AesSchedule& schedule);

// Whether this CPU has the AES and SSE4.1 instructions (checked once), and
// the 256-bit forms (VAES with AVX2).
bool AesNiAvailable();
bool AesVaesAvailable();

// CFB128 over `count` bytes cut into 512-byte segments and a tail, each
// segment starting from `iv`; in may equal out. AES-NI must be available;
// `allowWide` lets runs of sixteen segments use VAES where the CPU has it.
void AesCfbNi(const AesSchedule& schedule, const uint8_t iv[16], const uint8_t* in, uint8_t* out,
              size_t count, bool decrypt, bool allowWide = true);

// The same through the vetted AES-ECB. The context is that implementation's
// key object made by AesFallbackCreate; null on failure.
void* AesFallbackCreate(const uint8_t* key, size_t keyLength);
void AesFallbackFree(void* context);
// Encrypts `blocks` 16-byte blocks with the context's key (ECB).
bool AesEcbBlocks(void* context, const uint8_t* in, uint8_t* out, size_t blocks);
bool AesCfbFallback(void* context, const uint8_t iv[16], const uint8_t* in, uint8_t* out,
                    size_t count, bool decrypt);

}  // namespace zavik
