// AES-ECB blocks from CNG (bcrypt), for the CFB code in aes_fallback.cpp.
// CNG has no AES-CFB128 with our 512-byte restarts, so only the block
// function is taken from it.
#include "platform/win32/win32_util.h"
// needs <windows.h> first
#include <bcrypt.h>

#include <new>

#include "crypto/aes.h"

namespace zavik {
namespace {

struct CngAes {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_KEY_HANDLE key = nullptr;
    std::vector<uint8_t> keyObject;  // expanded key: wiped before release
};

void Destroy(CngAes* aes) {
    if (aes->key != nullptr) ::BCryptDestroyKey(aes->key);
    if (aes->algorithm != nullptr) ::BCryptCloseAlgorithmProvider(aes->algorithm, 0);
    if (!aes->keyObject.empty()) platform::SecureWipe(aes->keyObject.data(), aes->keyObject.size());
    delete aes;
}

bool Ok(NTSTATUS status) { return status >= 0; }

}  // namespace

void* AesFallbackCreate(const uint8_t* key, size_t keyLength) {
    if (key == nullptr || (keyLength != 16 && keyLength != 24 && keyLength != 32)) return nullptr;
    auto* aes = new (std::nothrow) CngAes;
    if (aes == nullptr) return nullptr;
    DWORD objectBytes = 0, got = 0;
    bool ok = Ok(::BCryptOpenAlgorithmProvider(&aes->algorithm, BCRYPT_AES_ALGORITHM, nullptr, 0)) &&
              Ok(::BCryptSetProperty(aes->algorithm, BCRYPT_CHAINING_MODE,
                                     reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_ECB)),
                                     sizeof(BCRYPT_CHAIN_MODE_ECB), 0)) &&
              Ok(::BCryptGetProperty(aes->algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectBytes),
                                     sizeof objectBytes, &got, 0));
    if (ok) {
        try {
            aes->keyObject.assign(objectBytes, 0);
        } catch (...) {
            ok = false;
        }
    }
    ok = ok && Ok(::BCryptGenerateSymmetricKey(aes->algorithm, &aes->key, aes->keyObject.data(), objectBytes,
                                               const_cast<PUCHAR>(key), static_cast<ULONG>(keyLength), 0));
    if (!ok) {
        Destroy(aes);
        return nullptr;
    }
    return aes;
}

void AesFallbackFree(void* context) {
    if (context != nullptr) Destroy(static_cast<CngAes*>(context));
}

bool AesEcbBlocks(void* context, const uint8_t* in, uint8_t* out, size_t blocks) {
    auto* aes = static_cast<CngAes*>(context);
    if (aes == nullptr || blocks > 0x0FFFFFFF) return false;
    const ULONG bytes = static_cast<ULONG>(blocks * 16);
    ULONG written = 0;
    return Ok(::BCryptEncrypt(aes->key, const_cast<PUCHAR>(in), bytes, nullptr, nullptr, 0, out, bytes, &written,
                              0)) &&
           written == bytes;
}

}  // namespace zavik
