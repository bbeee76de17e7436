// What a CipherEngine holds. Internal to the engine; the tests include it to
// force the AES fallback and to check that teardown leaves nothing behind
// (the forcing flags exist only in the objects built with the test hooks).
#pragma once

#include <cstdint>

#include "crypto/aes.h"
#include "crypto/cipher.h"
#include "crypto/seal.h"

namespace zavik {

inline constexpr size_t kRestartBlock = 512;  // RC4, AES and SM4 restart here

// Every key and everything derived from one; wiped as a whole.
struct CipherSecrets {
    uint8_t sealKey[kSealKeySize];
    SealTables seal;
    uint8_t rc4Keystream[kRestartBlock];
    AesSchedule aes;
    uint8_t aesIv[16];
    uint8_t sm4Keystream[kRestartBlock];
};

struct CipherState {
    uint32_t algorithm = 0;
    bool sealReady = false;
    bool rc4Ready = false;
    bool aesReady = false;
    bool sm4Ready = false;
    bool aesUseNi = false;
#if defined(ZAVIK_TEST_HOOKS)
    // Run AES through the libcrypto fallback even where the CPU has the AES
    // instructions. Takes effect at the next CipherInit.
    bool forceAesFallback = false;
    // Keep AES-NI to 128-bit registers (no VAES).
    bool forceAesNarrow = false;
    // Generate SEAL keystream with the portable scalar code only.
    bool forceSealPortable = false;
#endif
    void* aesFallback = nullptr;  // EVP cipher context when !aesUseNi
    CipherSecrets secrets{};
};

// True when no key material is left: every secret byte zero, no algorithm
// ready, no fallback context.
bool CipherStateWiped(const CipherState& state);

#if defined(ZAVIK_TEST_HOOKS)
inline bool AesFallbackForced(const CipherState& state) { return state.forceAesFallback; }
inline bool AesNarrowForced(const CipherState& state) { return state.forceAesNarrow; }
inline bool SealPortableForced(const CipherState& state) { return state.forceSealPortable; }
#else
inline bool AesFallbackForced(const CipherState&) { return false; }
inline bool AesNarrowForced(const CipherState&) { return false; }
inline bool SealPortableForced(const CipherState&) { return false; }
#endif

}  // namespace zavik
