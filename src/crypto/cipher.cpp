/*
 * Turns a key into ready cipher material and applies it to buffers, for four algorithms.
 * CipherInit records the algorithm and has one Init helper check the key, derive tables or a
 * keystream and raise a ready flag. The processing functions test that flag before they touch
 * data, so initialisation comes first. RC4 and SM4 come down to a precomputed 512-byte keystream
 * XORed over the data, SEAL works by file position, and AES runs on AES-NI or a fallback context.
 * CipherProcessContent picks among them by the recorded algorithm.
 */
#include "crypto/cipher.h"

#include <cstring>
#include <new>

#include "crypto/cipher_state.h"
#include "crypto/rc4.h"
#include "crypto/sm4.h"
#include "frame/trace.h"
#include "platform/faults.h"
#include "platform/platform.h"

namespace zavik {

namespace {

constexpr size_t kChunk = 4096;
constexpr uint32_t kKeyCopyMax = 1024;  // the most a driver key reply carries

// Number of key bytes before the first zero, never more than `length`.
uint32_t KeyBytesBeforeZero(const uint8_t* key, uint32_t length) {
    // The bound is tested before the byte is read, so a key without a zero is never read past
    // length.
    uint32_t n = 0;
    while (n < length && key[n] != 0) ++n;
    return n;
}

void WipeSeal(CipherState& s) {
    platform::SecureWipe(s.secrets.sealKey, sizeof(s.secrets.sealKey));
    platform::SecureWipe(&s.secrets.seal, sizeof(s.secrets.seal));
    s.sealReady = false;
}

void WipeRc4(CipherState& s) {
    platform::SecureWipe(s.secrets.rc4Keystream, sizeof(s.secrets.rc4Keystream));
    s.rc4Ready = false;
}

// Also runs at the start of InitAes, so a context from an earlier key is freed before its pointer
// can be overwritten. Clearing the pointer keeps a second wipe from freeing the same context
// twice.
void WipeAes(CipherState& s) {
    AesFallbackFree(s.aesFallback);
    s.aesFallback = nullptr;
    platform::SecureWipe(&s.secrets.aes, sizeof(s.secrets.aes));
    platform::SecureWipe(s.secrets.aesIv, sizeof(s.secrets.aesIv));
    s.aesReady = false;
    s.aesUseNi = false;
}

void WipeSm4(CipherState& s) {
    platform::SecureWipe(s.secrets.sm4Keystream, sizeof(s.secrets.sm4Keystream));
    s.sm4Ready = false;
}

void WipeAll(CipherState& s) {
    WipeSeal(s);
    WipeRc4(s);
    WipeAes(s);
    WipeSm4(s);
}

// out = in XOR keystream, the keystream restarting every 512 bytes.
void XorRestarting(const uint8_t* keystream, const uint8_t* in, uint8_t* out, size_t count) {
    typedef uint8_t Lanes __attribute__((vector_size(32)));
    for (size_t base = 0; base < count; base += kRestartBlock) {
        // For 1000 bytes the blocks are 512 and 488. The second takes 15 vector steps (480 bytes),
        // then 8 single bytes, and both start again at keystream[0].
        const size_t n = count - base < kRestartBlock ? count - base : kRestartBlock;
        const uint8_t* src = in + base;
        uint8_t* dst = out + base;
        size_t i = 0;
        for (; i + sizeof(Lanes) <= n; i += sizeof(Lanes)) {
            Lanes a, k;
            // memcpy lets the buffers have any alignment. Both operands are loaded before the
            // store, so in and out may be the same buffer.
            std::memcpy(&a, src + i, sizeof(a));
            std::memcpy(&k, keystream + i, sizeof(k));
            a ^= k;
            std::memcpy(dst + i, &a, sizeof(a));
        }
        for (; i < n; ++i) dst[i] = uint8_t(src[i] ^ keystream[i]);
    }
}

bool InitSeal(CipherState& s, const uint8_t* key, uint32_t length) {
    // Only a key of exactly 20 nonzero bytes (then a zero or the end) qualifies.
    if (KeyBytesBeforeZero(key, length) != kSealKeySize) return false;
    std::memcpy(s.secrets.sealKey, key, kSealKeySize);
    SealBuildTables(s.secrets.sealKey, s.secrets.seal);
    s.sealReady = true;
    return true;
}

bool InitRc4(CipherState& s, const uint8_t* key, uint32_t length) {
    // The old keystream goes first, so a refused key leaves RC4 not ready instead of running on
    // the previous key.
    WipeRc4(s);
    const uint32_t used = KeyBytesBeforeZero(key, length < kKeyCopyMax ? length : kKeyCopyMax);
    // An empty key has no RC4 schedule (it would divide by zero).
    if (used == 0) return false;
    Rc4Keystream(key, used, s.secrets.rc4Keystream, kRestartBlock);
    s.rc4Ready = true;
    return true;
}

bool InitAes(CipherState& s, const uint8_t* key, uint32_t length) {
    WipeAes(s);
    const uint32_t used = KeyBytesBeforeZero(key, length < kKeyCopyMax ? length : kKeyCopyMax);
    // The length that counts is the one before the first zero: a 32-byte key with a zero at index
    // 16 is taken as a 16-byte key, and one with a zero at index 20 is refused.
    if (used != 16 && used != 24 && used != 32) return false;
    const platform::DeploySettingsScope settings;
    if (!settings->aesIv) {
        ZAVIK_TRACE("Vesk--> CipherInit: deployment setting AesIv is missing");
        return false;
    }
    std::memcpy(s.secrets.aesIv, settings->aesIv->data(), 16);
    // The route is fixed here for the life of the key, because only the material for the chosen
    // route is built. RunAes and CipherSharedByThreads both go by this flag.
    s.aesUseNi = !AesFallbackForced(s) && AesNiAvailable();
    if (s.aesUseNi) {
        AesExpandKey(key, used, s.secrets.aes);
    } else {
        s.aesFallback = AesFallbackCreate(key, used);
        if (s.aesFallback == nullptr) {
            // The IV is already in the state at this point, so the failure path wipes again.
            WipeAes(s);
            return false;
        }
    }
    s.aesReady = true;
    return true;
}

bool InitSm4(CipherState& s, const uint8_t* key, uint32_t length) {
    WipeSm4(s);
    // Unlike the other algorithms, zero bytes count as key here: the first 16 bytes are used as
    // they are and longer input is ignored.
    if (length < 16) return false;
    const platform::DeploySettingsScope settings;
    if (!settings->sm4Iv) {
        ZAVIK_TRACE("Vesk--> CipherInit: deployment setting Sm4Iv is missing");
        return false;
    }
    // OFB from a fixed IV: the 512-byte keystream depends on the key alone.
    uint32_t roundKeys[32];
    uint8_t reg[16];
    Sm4ExpandKey(key, roundKeys);
    std::memcpy(reg, settings->sm4Iv->data(), 16);
    for (size_t off = 0; off < kRestartBlock; off += 16) {
        // Each encrypted block is both the next 16 keystream bytes and the next cipher input, so
        // the 32 blocks must be made in order.
        Sm4EncryptBlock(roundKeys, reg, reg);
        std::memcpy(s.secrets.sm4Keystream + off, reg, 16);
    }
    // The round keys and the last keystream block would otherwise stay behind on the stack.
    platform::SecureWipe(roundKeys, sizeof(roundKeys));
    platform::SecureWipe(reg, sizeof(reg));
    s.sm4Ready = true;
    return true;
}

bool RunAes(CipherState& s, const uint8_t* input, uint8_t* output, size_t count, bool decrypt) {
    if (!s.aesReady || (count != 0 && (input == nullptr || output == nullptr))) return false;
    if (s.aesUseNi) {
        AesCfbNi(s.secrets.aes, s.secrets.aesIv, input, output, count, decrypt, !AesNarrowForced(s));
        return true;
    }
    return AesCfbFallback(s.aesFallback, s.secrets.aesIv, input, output, count, decrypt);
}

}  // namespace

// The algorithm number is not examined, since the wipes leave it set.
bool CipherStateWiped(const CipherState& state) {
    const auto* p = reinterpret_cast<const uint8_t*>(&state.secrets);
    for (size_t i = 0; i < sizeof(state.secrets); ++i) {
        if (p[i] != 0) return false;
    }
    return !state.sealReady && !state.rc4Ready && !state.aesReady && !state.sm4Ready &&
           state.aesFallback == nullptr;
}

// The state lives in pages of its own, kept out of core dumps and locked
// where the system allows. Without such pages it takes ordinary memory: the
// protection is on top, and every wipe still applies.
CipherEngine::CipherEngine() {
    void* pages = platform::AllocSecret(sizeof(CipherState));
    if (pages != nullptr) {
        state_ = new (pages) CipherState();
        securePages_ = true;
    } else {
        state_ = new CipherState();
    }
}

CipherEngine::~CipherEngine() {
    // Must come before either release below: the secrets lie inside the state, and the fallback
    // context is reachable only through it.
    WipeAll(*state_);
    if (securePages_) {
        // An object built by placement new needs its destructor called by hand. The pages then go
        // back to the allocator they came from, not to delete.
        state_->~CipherState();
        platform::FreeSecret(state_, sizeof(CipherState));
    } else {
        delete state_;
    }
}

uint32_t CipherEngine::algorithm() const { return state_->algorithm; }

bool CipherInit(CipherEngine& engine, const uint8_t* key, uint32_t length, uint32_t algorithm) {
    if (length == 0 || key == nullptr) return false;
    CipherState& s = engine.state();
    // Set before the key is examined, so it changes even when the key is refused or the number is
    // unknown. CipherProcessContent chooses its branch by this value.
    s.algorithm = algorithm;
    switch (algorithm) {
        case kCipherSeal: return InitSeal(s, key, length);
        case kCipherRc4: return InitRc4(s, key, length);
        case kCipherAes: return InitAes(s, key, length);
        case kCipherSm4: return InitSm4(s, key, length);
        default: return false;
    }
}

bool CipherProcessSeal(CipherEngine& engine, uint8_t* buffer, size_t count, uint32_t position) {
    CipherState& s = engine.state();
    if (!s.sealReady || (count != 0 && buffer == nullptr)) return false;
    SealXor(s.secrets.seal, buffer, count, position, SealPortableForced(s));
    return true;
}

// XOR is its own inverse, so one function serves both directions. The keystream starts afresh at
// buffer[0], so content handed over in pieces must be cut at multiples of 512 bytes, which
// 4096-byte chunks satisfy.
bool CipherProcessRc4(CipherEngine& engine, uint8_t* buffer, size_t count) {
    CipherState& s = engine.state();
    if (!s.rc4Ready || (count != 0 && buffer == nullptr)) return false;
    XorRestarting(s.secrets.rc4Keystream, buffer, buffer, count);
    return true;
}

bool CipherEncryptAes(CipherEngine& engine, const uint8_t* input, uint8_t* output, size_t count) {
    return RunAes(engine.state(), input, output, count, false);
}

bool CipherDecryptAes(CipherEngine& engine, const uint8_t* input, uint8_t* output, size_t count) {
    return RunAes(engine.state(), input, output, count, true);
}

bool CipherProcessSm4(CipherEngine& engine, const uint8_t* input, uint8_t* output, size_t count) {
    CipherState& s = engine.state();
    if (!s.sm4Ready || (count != 0 && (input == nullptr || output == nullptr))) return false;
    XorRestarting(s.secrets.sm4Keystream, input, output, count);
    return true;
}

bool CipherProcessContent(CipherEngine& engine, uint8_t* buffer, size_t count,
                          uint32_t firstChunk, bool decrypt) {
    if (faults::Hit(faults::Point::Cipher)) return false;
    switch (engine.algorithm()) {
        case kCipherSeal: {
            // Consecutive chunks meet consecutive keystream words, so a run of
            // chunks is one call, up to where the 32-bit position wraps.
            size_t done = 0;
            uint32_t chunk = firstChunk;
            while (done < count) {
                // With firstChunk 1048575 and count 10000, position is 4294963200 and untilWrap
                // 4096. The first run takes 4096 bytes, chunk becomes 1048576, the product wraps
                // to 0, and the second run takes the other 5904 bytes from position 0.
                const uint32_t position = chunk * uint32_t(kChunk);
                const uint64_t untilWrap = (uint64_t(1) << 32) - position;
                const size_t run = count - done < untilWrap ? count - done : size_t(untilWrap);
                if (!CipherProcessSeal(engine, buffer + done, run, position)) return false;
                done += run;
                // Exact whenever the loop goes on, because untilWrap is a multiple of 4096. Only
                // the last run can end inside a chunk.
                chunk += uint32_t(run / kChunk);
            }
            return true;
        }
        case kCipherRc4: return CipherProcessRc4(engine, buffer, count);
        case kCipherAes:
            // AES alone needs the direction: CFB feeds ciphertext back, which is the output when
            // encrypting and the input when decrypting.
            return decrypt ? CipherDecryptAes(engine, buffer, buffer, count)
                           : CipherEncryptAes(engine, buffer, buffer, count);
        case kCipherSm4: return CipherProcessSm4(engine, buffer, buffer, count);
        default: return true;
    }
}

// Ask after CipherInit, which sets the algorithm and the AES route this answer rests on.
bool CipherSharedByThreads(const CipherEngine& engine) {
    const CipherState& s = engine.state();
    return !(s.algorithm == kCipherAes && s.aesReady && !s.aesUseNi);
}

// Lowers the ready flags too, so the single-algorithm functions refuse even an empty buffer until
// the next successful CipherInit.
void CipherTeardown(CipherEngine& engine) { WipeAll(engine.state()); }

}  // namespace zavik
