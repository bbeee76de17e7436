// AES-ECB blocks from libcrypto, for the CFB code in aes_fallback.cpp.
#include <openssl/evp.h>

#include <climits>

#include "crypto/aes.h"

namespace zavik {

void* AesFallbackCreate(const uint8_t* key, size_t keyLength) {
    const EVP_CIPHER* cipher = keyLength == 16   ? EVP_aes_128_ecb()
                               : keyLength == 24 ? EVP_aes_192_ecb()
                               : keyLength == 32 ? EVP_aes_256_ecb()
                                                 : nullptr;
    if (cipher == nullptr) return nullptr;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return nullptr;
    if (EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

void AesFallbackFree(void* context) {
    // EVP_CIPHER_CTX_free cleanses the expanded key before releasing it.
    if (context != nullptr) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context));
}

bool AesEcbBlocks(void* context, const uint8_t* in, uint8_t* out, size_t blocks) {
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(context);
    if (ctx == nullptr || blocks > INT_MAX / 16) return false;
    int produced = 0;
    const int bytes = static_cast<int>(blocks * 16);
    return EVP_EncryptUpdate(ctx, out, &produced, in, bytes) == 1 && produced == bytes;
}

}  // namespace zavik
