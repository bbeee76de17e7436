// Independent implementations for checking encrypted files: content ciphers
// built on OpenSSL (AES-CFB128, SM4-OFB) or written out here (RC4), the
// header CRC bit by bit, and the key check value. Header-only, so that only
// the programs that include it depend on it.
//
// Windows has no OpenSSL here: AES-CFB128 and SM4-OFB are their chaining
// written out below, over CNG's AES and over the engine's SM4 block function
// (which the known-answer tests check against the standard's vectors on
// every platform).
#pragma once

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <bcrypt.h>

#include "crypto/sm4.h"
#else
#include <openssl/evp.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace zavik::test::known {

// The initialisation vectors of the sandbox's deployment settings.
inline const uint8_t kAesIv[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                   0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
inline const uint8_t kSm4Iv[16] = {0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08,
                                   0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00};

// CRC-32, reflected polynomial 0xEDB88320, one bit at a time.
inline uint32_t Crc32(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// RFC 1071 sum over little-endian 16-bit words.
inline uint16_t CheckValue(const std::string& key) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < key.size(); i += 2) {
        sum += static_cast<uint8_t>(key[i]) | (static_cast<uint32_t>(static_cast<uint8_t>(key[i + 1])) << 8);
    }
    if (i < key.size()) sum += static_cast<uint8_t>(key[i]);
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return static_cast<uint16_t>(~sum);
}

// RC4 over one block, keystream from the start.
inline void Rc4Block(const std::string& key, uint8_t* data, size_t size) {
    uint8_t s[256];
    for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + static_cast<uint8_t>(key[i % key.size()])) & 0xFF;
        std::swap(s[i], s[j]);
    }
    for (size_t n = 0, i = 0, j = 0; n < size; ++n) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        std::swap(s[i], s[j]);
        data[n] ^= s[(s[i] + s[j]) & 0xFF];
    }
}

#if defined(_WIN32)
// One AES-CFB128 pass over one block from the IV: the CFB chaining written
// out here over CNG's AES in ECB mode (CNG's own CFB mode is CFB8 under Wine,
// which has no BCRYPT_MESSAGE_BLOCK_LENGTH).
inline void AesCfbBlock(const std::string& key, const uint8_t iv[16], bool encrypt, uint8_t* data, size_t size) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_KEY_HANDLE handle = nullptr;
    bool ok = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_AES_ALGORITHM, nullptr, 0)) &&
              BCRYPT_SUCCESS(BCryptSetProperty(algorithm, BCRYPT_CHAINING_MODE,
                                               reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_ECB)),
                                               sizeof(BCRYPT_CHAIN_MODE_ECB), 0)) &&
              BCRYPT_SUCCESS(BCryptGenerateSymmetricKey(
                  algorithm, &handle, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
                  static_cast<ULONG>(key.size()), 0));
    uint8_t chain[16];
    std::memcpy(chain, iv, sizeof chain);
    for (size_t at = 0; ok && at < size; at += 16) {
        uint8_t stream[16];
        ULONG written = 0;
        ok = BCRYPT_SUCCESS(BCryptEncrypt(handle, chain, sizeof chain, nullptr, nullptr, 0, stream, sizeof stream,
                                          &written, 0)) &&
             written == sizeof stream;
        const size_t n = std::min<size_t>(16, size - at);
        for (size_t i = 0; ok && i < n; ++i) {
            const uint8_t in = data[at + i];
            data[at + i] = static_cast<uint8_t>(in ^ stream[i]);
            chain[i] = encrypt ? data[at + i] : in;  // the next block chains on the ciphertext
        }
    }
    if (handle != nullptr) BCryptDestroyKey(handle);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!ok) throw std::runtime_error("CNG cipher failed");
}

// SM4-OFB over one block from the IV: the keystream is the IV enciphered
// again and again.
inline void Sm4OfbBlock(const std::string& key, const uint8_t iv[16], uint8_t* data, size_t size) {
    uint32_t roundKeys[32];
    Sm4ExpandKey(reinterpret_cast<const uint8_t*>(key.data()), roundKeys);
    uint8_t stream[16], next[16];
    std::memcpy(stream, iv, sizeof stream);
    for (size_t at = 0; at < size; at += 16) {
        Sm4EncryptBlock(roundKeys, stream, next);
        std::memcpy(stream, next, sizeof stream);
        for (size_t i = 0; i < 16 && at + i < size; ++i) data[at + i] ^= stream[i];
    }
}
#else
// One OpenSSL stream-mode pass (CFB128 or OFB) over one block from the IV.
inline void EvpBlock(const EVP_CIPHER* cipher, const std::string& key, const uint8_t iv[16],
                     bool encrypt, uint8_t* data, size_t size) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int outLength = 0;
    bool ok = ctx != nullptr &&
              EVP_CipherInit_ex(ctx, cipher, nullptr, reinterpret_cast<const uint8_t*>(key.data()), iv,
                                encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, data, &outLength, data, static_cast<int>(size)) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok || static_cast<size_t>(outLength) != size) throw std::runtime_error("OpenSSL cipher failed");
}

inline const EVP_CIPHER* AesCfb(size_t keyBytes) {
    return keyBytes == 16 ? EVP_aes_128_cfb128() : keyBytes == 24 ? EVP_aes_192_cfb128() : EVP_aes_256_cfb128();
}
#endif

// Enciphers (or deciphers) content that starts right after the header with
// the restart-every-512-bytes rule of RC4 (2), AES (3) and SM4 (4).
inline std::string BlockCipher(uint32_t algorithm, const std::string& key, std::string content, bool encrypt) {
    auto* data = reinterpret_cast<uint8_t*>(content.data());
    for (size_t at = 0; at < content.size(); at += 512) {
        size_t n = std::min<size_t>(512, content.size() - at);
        switch (algorithm) {
        case 2: Rc4Block(key, data + at, n); break;
#if defined(_WIN32)
        case 3: AesCfbBlock(key, kAesIv, encrypt, data + at, n); break;
        case 4: Sm4OfbBlock(key.substr(0, 16), kSm4Iv, data + at, n); break;
#else
        case 3: EvpBlock(AesCfb(key.size()), key, kAesIv, encrypt, data + at, n); break;
        case 4: EvpBlock(EVP_sm4_ofb(), key.substr(0, 16), kSm4Iv, encrypt, data + at, n); break;
#endif
        default: throw std::runtime_error("no independent implementation");
        }
    }
    return content;
}

}  // namespace zavik::test::known
