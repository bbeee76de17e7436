// Every primitive against published answers, on every code path.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/aes.h"
#include "crypto/cipher.h"
#include "crypto/cipher_state.h"
#include "crypto/rc4.h"
#include "crypto/sha0.h"
#include "crypto/sm4.h"
#include "enfile/header.h"
#include "support/sandbox.h"
#include "vectors.h"

namespace zavik::test {
namespace {

class KnownAnswers : public ::testing::Test {
protected:
    void SetUp() override { Sandbox::Get(); }
    void TearDown() override { Sandbox::Get().DefaultDeploy(); }
};

TEST_F(KnownAnswers, Sha0CompressionWithStandardPadding) {
    for (const auto& v : LoadVectors("sha0.txt")) {
        const std::vector<uint8_t> message = Hex(v.at("message"));
        ASSERT_LT(message.size(), 56u);  // one block
        uint8_t padded[64] = {};
        std::memcpy(padded, message.data(), message.size());
        padded[message.size()] = 0x80;
        const uint64_t bits = uint64_t(message.size()) * 8;
        for (int i = 0; i < 8; ++i) padded[63 - i] = uint8_t(bits >> (8 * i));
        uint32_t block[16];
        for (int i = 0; i < 16; ++i) {
            block[i] = uint32_t(padded[4 * i]) << 24 | uint32_t(padded[4 * i + 1]) << 16 |
                       uint32_t(padded[4 * i + 2]) << 8 | padded[4 * i + 3];
        }
        uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
        Sha0Compress(state, block);
        uint8_t digest[20];
        for (int i = 0; i < 5; ++i) {
            for (int b = 0; b < 4; ++b) digest[4 * i + b] = uint8_t(state[i] >> (24 - 8 * b));
        }
        EXPECT_EQ(ToHex(digest, 20), ToHex(Hex(v.at("digest")).data(), 20));
    }
}

TEST_F(KnownAnswers, Crc32CheckValue) {
    for (const auto& v : LoadVectors("crc32.txt")) {
        const std::vector<uint8_t> message = Hex(v.at("message"));
        EXPECT_EQ(Crc32(message.data(), message.size()),
                  uint32_t(std::stoul(v.at("crc"), nullptr, 16)));
    }
}

TEST_F(KnownAnswers, Rc4Rfc6229) {
    for (const auto& v : LoadVectors("rc4_rfc6229.txt")) {
        const std::vector<uint8_t> key = Hex(v.at("key"));
        const std::vector<uint8_t> expected = Hex(v.at("stream"));
        const size_t offset = std::stoul(v.at("offset"));
        SCOPED_TRACE(v.at("key") + " @" + v.at("offset"));

        std::vector<uint8_t> stream(offset + 16);
        Rc4Keystream(key.data(), key.size(), stream.data(), stream.size());
        EXPECT_EQ(ToHex(stream.data() + offset, 16), ToHex(expected.data(), 16));

        // Through the engine, the first 512 bytes of keystream meet every
        // 512-byte block of a buffer.
        if (offset + 16 <= 512) {
            CipherEngine engine;
            ASSERT_TRUE(CipherInit(engine, key.data(), uint32_t(key.size()), kCipherRc4));
            std::vector<uint8_t> zeros(1536, 0);
            ASSERT_TRUE(CipherProcessRc4(engine, zeros.data(), zeros.size()));
            for (size_t block = 0; block < 3; ++block) {
                EXPECT_EQ(ToHex(zeros.data() + 512 * block + offset, 16),
                          ToHex(expected.data(), 16));
            }
        }
    }
}

TEST_F(KnownAnswers, Sm4GbT32907) {
    for (const auto& v : LoadVectors("sm4_gbt32907.txt")) {
        const std::vector<uint8_t> key = Hex(v.at("key"));
        std::vector<uint8_t> block = Hex(v.at("plain"));
        uint32_t roundKeys[32];
        Sm4ExpandKey(key.data(), roundKeys);
        const unsigned long iterations = std::stoul(v.at("iterations"));
        for (unsigned long i = 0; i < iterations; ++i) {
            Sm4EncryptBlock(roundKeys, block.data(), block.data());
        }
        EXPECT_EQ(ToHex(block.data(), 16), v.at("cipher")) << iterations << " iterations";
    }
}

// Every AES path: our AES-NI chains in 256-bit (VAES) and 128-bit registers
// where the CPU has them, and the libcrypto fallback.
enum class AesPath { Wide, Narrow, Fallback };

void ChooseAesPath(CipherEngine& engine, AesPath path) {
    engine.state().forceAesFallback = path == AesPath::Fallback;
    engine.state().forceAesNarrow = path == AesPath::Narrow;
}

class AesPaths : public KnownAnswers, public ::testing::WithParamInterface<AesPath> {};

TEST_P(AesPaths, Sp800_38aCfb128) {
    const bool fallback = GetParam() == AesPath::Fallback;
    if (!fallback && !AesNiAvailable()) GTEST_SKIP() << "CPU without AES instructions";
    if (GetParam() == AesPath::Wide && !AesVaesAvailable()) GTEST_SKIP() << "CPU without VAES";
    for (const auto& v : LoadVectors("aes_cfb128_sp800_38a.txt")) {
        SCOPED_TRACE(v.at("key"));
        Sandbox::Get().WriteDeploySettings(DeployIni(v.at("iv"), "0F0E0D0C0B0A09080706050403020100"));
        const std::vector<uint8_t> key = Hex(v.at("key"));
        const std::vector<uint8_t> plain = Hex(v.at("plain"));
        const std::string cipher = v.at("cipher");
        CipherEngine engine;
        ChooseAesPath(engine, GetParam());
        ASSERT_TRUE(CipherInit(engine, key.data(), uint32_t(key.size()), kCipherAes));
        ASSERT_EQ(engine.state().aesUseNi, !fallback);

        // The vector alone: one short segment.
        std::vector<uint8_t> buffer = plain;
        ASSERT_TRUE(CipherEncryptAes(engine, buffer.data(), buffer.data(), buffer.size()));
        EXPECT_EQ(ToHex(buffer.data(), buffer.size()), cipher);
        ASSERT_TRUE(CipherDecryptAes(engine, buffer.data(), buffer.data(), buffer.size()));
        EXPECT_EQ(buffer, plain);

        // The vector at the start of every segment of a run of sixteen
        // segments, eight, single ones and a tail, so every kind of chain
        // meets it.
        const size_t size = 6 * 4096 + 3 * 512 + 100;
        std::string fillerText = PatternBytes(size, 7);
        std::vector<uint8_t> content(fillerText.begin(), fillerText.end());
        for (size_t seg = 0; seg * 512 < size; ++seg) {
            std::memcpy(content.data() + seg * 512, plain.data(),
                        std::min(plain.size(), size - seg * 512));
        }
        std::vector<uint8_t> work = content;
        CipherProcessContent(engine, work.data(), work.size(), 1, false);
        for (size_t seg = 0; seg * 512 < size; ++seg) {
            const size_t n = std::min<size_t>(64, size - seg * 512);
            EXPECT_EQ(ToHex(work.data() + seg * 512, n), cipher.substr(0, 2 * n)) << "segment " << seg;
        }
        CipherProcessContent(engine, work.data(), work.size(), 1, true);
        EXPECT_EQ(work, content);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, AesPaths,
                         ::testing::Values(AesPath::Wide, AesPath::Narrow, AesPath::Fallback),
                         [](const auto& info) {
                             return info.param == AesPath::Wide     ? "Vaes"
                                    : info.param == AesPath::Narrow ? "AesNi"
                                                                    : "Fallback";
                         });

}  // namespace
}  // namespace zavik::test
