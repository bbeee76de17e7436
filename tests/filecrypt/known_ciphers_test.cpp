// The independent content ciphers that the file tests check encrypted files
// with, against published answers: NIST SP 800-38A F.3.13 and F.3.17
// (CFB128-AES128/256, whose IV is the deployment's AES IV), and the SM4
// standard's example key with OFB from the deployment's SM4 IV (its first
// keystream block is that key's encryption of the IV, taken from OpenSSL).
#include <gtest/gtest.h>

#include <string>

#include "support/filecrypt_known.h"
#include "support/sandbox.h"

namespace zavik::test {
namespace {

std::string Hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(KnownCiphers, PublishedAnswers) {
    struct Case {
        const char* what;
        uint32_t algorithm;
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"CFB128-AES128", 3, "2b7e151628aed2a6abf7158809cf4f3c",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
         "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"},
        {"CFB128-AES256", 3, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "6bc1bee22e409f96e93d7e117393172a", "dc7e84bfda79164b7ecd8486985d3860"},
        {"SM4-OFB", 4, "0123456789abcdeffedcba9876543210",
         "0000000000000000000000000000000000000000000000000000000000000000",
         "28805167c0e42b3c5c8de46992ad640f6f38f1117cf5dd86eb4dba2adf118835"},
        {"RC4 (RFC 6229 key 0102030405)", 2, "0102030405", "00000000000000000000000000000000",
         "b2396305f03dc027ccc3524a0a1118a8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string key = Hex(c.key), plain = Hex(c.plain), cipher = Hex(c.cipher);
        EXPECT_EQ(known::BlockCipher(c.algorithm, key, plain, true), cipher);
        EXPECT_EQ(known::BlockCipher(c.algorithm, key, cipher, false), plain);
        // A partial last block is the prefix of the whole one.
        EXPECT_EQ(known::BlockCipher(c.algorithm, key, plain.substr(0, 7), true), cipher.substr(0, 7));
    }
}

TEST(KnownCiphers, EveryBlockOf512BytesStartsAfresh) {
    const std::string content = PatternBytes(512, 3) + PatternBytes(512, 3) + PatternBytes(100, 3);
    for (uint32_t algorithm : {2u, 3u, 4u}) {
        SCOPED_TRACE(algorithm);
        const std::string key = algorithm == 2 ? "rc4 content key." : "0123456789abcdef";
        const std::string out = known::BlockCipher(algorithm, key, content, true);
        EXPECT_EQ(out.substr(512, 512), out.substr(0, 512));
        EXPECT_EQ(out.substr(1024), out.substr(0, 100));
        EXPECT_NE(out.substr(0, 512), content.substr(0, 512));
    }
}

}  // namespace
}  // namespace zavik::test
