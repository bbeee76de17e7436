// A second implementation: libcrypto's own RC4, SM4-OFB and AES-CFB128,
// restarted by hand at every 512-byte segment, against the engine.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <random>
#include <vector>

#include "crypto/aes.h"
#include "crypto/cipher.h"
#include "crypto/cipher_state.h"
#include "support/sandbox.h"
#include "vectors.h"

namespace zavik::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kAesIv = "3C1F5E7A99B0C2D4E6F8011223344556";
constexpr const char* kSm4Iv = "A5A5A5A55A5A5A5A0123456789ABCDEF";

Bytes Random(size_t size, std::mt19937& gen, bool nonzero = false) {
    Bytes out(size);
    for (auto& b : out) {
        do b = uint8_t(gen()); while (nonzero && b == 0);
    }
    return out;
}

// libcrypto over each 512-byte segment with a fresh context.
Bytes Reference(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in,
                bool decrypt) {
    Bytes out(in.size());
    for (size_t off = 0; off < in.size(); off += 512) {
        const int n = int(std::min<size_t>(512, in.size() - off));
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, decrypt ? 0 : 1), 1);
        EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, int(key.size())), 1);
        EXPECT_EQ(EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                    decrypt ? 0 : 1),
                  1);
        int got = 0;
        EXPECT_EQ(EVP_CipherUpdate(ctx, out.data() + off, &got, in.data() + off, n), 1);
        EXPECT_EQ(got, n);
        EVP_CIPHER_CTX_free(ctx);
    }
    return out;
}

class OpenSslCrossCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // RC4 lives in the legacy provider of libcrypto 3.
        legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
        default_ = OSSL_PROVIDER_load(nullptr, "default");
    }
    static void TearDownTestSuite() {
        if (legacy_) OSSL_PROVIDER_unload(legacy_);
        if (default_) OSSL_PROVIDER_unload(default_);
    }
    void SetUp() override { Sandbox::Get().WriteDeploySettings(DeployIni(kAesIv, kSm4Iv)); }
    void TearDown() override { Sandbox::Get().DefaultDeploy(); }

    static OSSL_PROVIDER* legacy_;
    static OSSL_PROVIDER* default_;
    std::mt19937 gen_{20261222};
    const size_t size_ = 5 * 4096 + 700;  // a run of sixteen segments and more
};

OSSL_PROVIDER* OpenSslCrossCheck::legacy_ = nullptr;
OSSL_PROVIDER* OpenSslCrossCheck::default_ = nullptr;

TEST_F(OpenSslCrossCheck, Rc4) {
    EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    if (rc4 == nullptr) GTEST_SKIP() << "libcrypto without RC4 (legacy provider missing)";
    for (size_t keyLength : {1, 5, 16, 40, 256}) {
        const Bytes key = Random(keyLength, gen_, true);
        const Bytes data = Random(size_, gen_);
        CipherEngine engine;
        ASSERT_TRUE(CipherInit(engine, key.data(), uint32_t(keyLength), kCipherRc4));
        Bytes ours = data;
        CipherProcessContent(engine, ours.data(), ours.size(), 1, false);
        EXPECT_EQ(ours, Reference(rc4, key, {}, data, false)) << keyLength;
    }
    EVP_CIPHER_free(rc4);
}

TEST_F(OpenSslCrossCheck, Sm4Ofb) {
    EVP_CIPHER* sm4 = EVP_CIPHER_fetch(nullptr, "SM4-OFB", nullptr);
    ASSERT_NE(sm4, nullptr);
    for (int round = 0; round < 4; ++round) {
        const Bytes key = Random(16, gen_);  // zero bytes allowed: the first 16 count
        const Bytes data = Random(size_, gen_);
        CipherEngine engine;
        ASSERT_TRUE(CipherInit(engine, key.data(), 16, kCipherSm4));
        Bytes ours = data;
        CipherProcessContent(engine, ours.data(), ours.size(), 1, round % 2 == 1);
        EXPECT_EQ(ours, Reference(sm4, key, Hex(kSm4Iv), data, false));
    }
    EVP_CIPHER_free(sm4);
}

TEST_F(OpenSslCrossCheck, AesCfb128EveryPathBothDirections) {
    for (int path = 0; path < 3; ++path) {
        const bool fallback = path == 2;
        if (!fallback && !AesNiAvailable()) continue;
        for (size_t keyLength : {16, 24, 32}) {
            const EVP_CIPHER* cfb = keyLength == 16   ? EVP_aes_128_cfb128()
                                    : keyLength == 24 ? EVP_aes_192_cfb128()
                                                      : EVP_aes_256_cfb128();
            const Bytes key = Random(keyLength, gen_, true);
            const Bytes data = Random(size_, gen_);
            CipherEngine engine;
            engine.state().forceAesFallback = fallback;
            engine.state().forceAesNarrow = path == 1;
            ASSERT_TRUE(CipherInit(engine, key.data(), uint32_t(keyLength), kCipherAes));
            for (bool decrypt : {false, true}) {
                Bytes ours = data;
                CipherProcessContent(engine, ours.data(), ours.size(), 1, decrypt);
                EXPECT_EQ(ours, Reference(cfb, key, Hex(kAesIv), data, decrypt))
                    << keyLength << " path " << path
                    << (decrypt ? " decrypt" : " encrypt");
            }
        }
    }
}

}  // namespace
}  // namespace zavik::test
