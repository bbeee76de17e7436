// The SEAL variant has no published vectors. Its fast implementation is
// checked here against a deliberately plain one written from the format's
// description (tables rebuilt on every call, byte by byte, as slow as the
// description reads), and against a golden keystream file produced once by
// the implementation and reviewed against this reference.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/cipher_state.h"
#include "support/sandbox.h"
#include "vectors.h"

namespace zavik::test {
namespace {

namespace ref {

uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// G(x): SHA-0's compression function, the key as chaining value, the block
// x followed by fifteen zero words, the chaining value added at the end.
void G(const uint8_t key[20], uint32_t x, uint32_t out[5]) {
    uint32_t H[5];
    for (int i = 0; i < 5; ++i) {
        H[i] = (uint32_t(key[4 * i]) << 24) + (uint32_t(key[4 * i + 1]) << 16) +
               (uint32_t(key[4 * i + 2]) << 8) + uint32_t(key[4 * i + 3]);
    }
    uint32_t W[80] = {x};
    for (int t = 16; t < 80; ++t) W[t] = W[t - 3] ^ W[t - 8] ^ W[t - 14] ^ W[t - 16];
    uint32_t a = H[0], b = H[1], c = H[2], d = H[3], e = H[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        if (t <= 19) { f = (b & c) | ((~b) & d); k = 0x5A827999; }
        else if (t <= 39) { f = b ^ c ^ d; k = 0x6ED9EBA1; }
        else if (t <= 59) { f = (b & c) | (b & d) | (c & d); k = 0x8F1BBCDC; }
        else { f = b ^ c ^ d; k = 0xCA62C1D6; }
        uint32_t tmp = rotl(a, 5) + f + e + W[t] + k;
        e = d; d = c; c = rotl(b, 30); b = a; a = tmp;
    }
    out[0] = H[0] + a; out[1] = H[1] + b; out[2] = H[2] + c; out[3] = H[3] + d; out[4] = H[4] + e;
}

uint32_t Gamma(const uint8_t key[20], uint32_t i) {
    uint32_t g[5];
    G(key, i / 5, g);
    return g[i % 5];
}

struct Tables {
    uint32_t T[512], S[256], R[16];
};

void Build(const uint8_t key[20], Tables& tb) {
    for (uint32_t i = 0; i < 512; ++i) tb.T[i] = Gamma(key, i);
    for (uint32_t j = 0; j < 256; ++j) tb.S[j] = Gamma(key, 0x1000 + j);
    for (uint32_t k = 0; k < 16; ++k) tb.R[k] = Gamma(key, 0x2000 + k);
}

// Keystream block n, step by step as described.
std::vector<uint32_t> Block(const Tables& tb, uint32_t n) {
    const uint32_t M = 0x7FC;
    auto Tv = [&](uint32_t v) { return tb.T[(v & M) / 4]; };
    std::vector<uint32_t> y;
    uint32_t A = n ^ tb.R[12];
    uint32_t B = rotr(n, 8) ^ tb.R[13];
    uint32_t C = rotr(n, 16) ^ tb.R[14];
    uint32_t D = rotr(n, 24) ^ tb.R[15];
    for (int half = 0; half < 2; ++half) {
        // mixing round 1
        B += Tv(A); A = rotr(A, 9); C += Tv(B); B = rotr(B, 9);
        D += Tv(C); C = rotr(C, 9); A += Tv(D); D = rotr(D, 9);
        uint32_t n1 = D, n2 = B, n3 = A, n4 = C;
        // mixing round 2
        B += Tv(A); A = rotr(A, 9); C += Tv(B); B = rotr(B, 9);
        D += Tv(C); C = rotr(C, 9); A += Tv(D); D = rotr(D, 9);
        for (uint32_t i = 1; i <= 64; ++i) {
            uint32_t P = A & M;
            B = (B + tb.T[P / 4]) ^ rotr(A, 9); A = rotr(A, 9);
            uint32_t Q = B & M;
            C = (C ^ tb.T[Q / 4]) + rotr(B, 9); B = rotr(B, 9);
            P = (P + C) & M;
            D = (D + tb.T[P / 4]) ^ rotr(C, 9); C = rotr(C, 9);
            Q = (Q + D) & M;
            A = (A ^ tb.T[Q / 4]) + rotr(D, 9); D = rotr(D, 9);
            P = (P + A) & M;
            B = B ^ tb.T[P / 4]; A = rotr(A, 9);
            Q = (Q + B) & M;
            C = C + tb.T[Q / 4]; B = rotr(B, 9);
            P = (P + C) & M;
            D = D ^ tb.T[P / 4]; C = rotr(C, 9);
            Q = (Q + D) & M;
            A = A + tb.T[Q / 4]; D = rotr(D, 9);
            y.push_back(B + tb.S[4 * i - 4]);
            y.push_back(C ^ tb.S[4 * i - 3]);
            y.push_back(D + tb.S[4 * i - 2]);
            y.push_back(A ^ tb.S[4 * i - 1]);
            if (i % 2 == 1) { A += n1; C += n2; } else { A += n3; C += n4; }
        }
    }
    return y;
}

// The byte mapping: word p + 17 for the byte at p, blocks of 512 words.
void Process(const uint8_t key[20], uint8_t* buffer, size_t count, uint32_t p) {
    Tables tb;
    Build(key, tb);  // afresh on every call
    uint32_t n = (p + 17) / 512;
    uint32_t w = (p + 17) % 512;
    std::vector<uint32_t> block = Block(tb, n);
    for (size_t i = 0; i < count; ++i) {
        if (w == 512) {
            n = n + 1;
            block = Block(tb, n);
            w = 0;
        }
        uint32_t word = block[w];
        uint8_t x = uint8_t(word) ^ uint8_t(word >> 8) ^ uint8_t(word >> 16) ^ uint8_t(word >> 24);
        buffer[i] ^= x;
        w += 1;
    }
}

}  // namespace ref

const uint8_t kGoldenKey[20] = {'Z', 'a', 'v', 'i', 'k', 'S', 'e', 'a', 'l', 'G',
                                'o', 'l', 'd', 'e', 'n', 'K', 'e', 'y', '2', '0'};

// Both generators: the AVX2 one where the CPU has it, and the portable one.
class SealReference : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        Sandbox::Get();
        engine_.state().forceSealPortable = GetParam();
        ASSERT_TRUE(CipherInit(engine_, kGoldenKey, 20, kCipherSeal));
    }
    CipherEngine engine_;
};

TEST_P(SealReference, FastMatchesPlainAtEveryKindOfPosition) {
    CipherEngine& engine = engine_;
    struct Case {
        uint32_t position;
        size_t count;
    } cases[] = {
        {0, 4096},            // the configuration file's position
        {4096, 4096},         // first content chunk
        {4096 * 7, 5000},     // crossing into the next chunk's blocks
        {495, 1},             // the byte just before a block boundary (495 + 17 = 512)
        {1234567, 777},       // an odd offset
        {0xFFFFF000u, 4096},  // the last chunk before the 32-bit position wraps
        {0xFFFFFFF0u, 64},    // p + 17 wraps inside 32 bits
        {0, 3500},            // seven blocks
        {0, 4079},            // eight blocks
        {4096 * 3, 40000},    // runs of thirty-two, four and a few blocks
        {4096, 12000},        // a run of sixteen blocks, then eight
        {0xFFFF0000u, 70000}, // block numbers past 2^23 within one call
    };
    for (const auto& c : cases) {
        const std::string s = PatternBytes(c.count, c.position);
        std::vector<uint8_t> fast(s.begin(), s.end()), plain = fast;
        ASSERT_TRUE(CipherProcessSeal(engine, fast.data(), fast.size(), c.position));
        ref::Process(kGoldenKey, plain.data(), plain.size(), c.position);
        EXPECT_EQ(fast, plain) << "position " << c.position << " count " << c.count;
    }
}

TEST_P(SealReference, GoldenKeystream) {
    CipherEngine& engine = engine_;
    const auto records = LoadVectors("seal_golden.txt");
    ASSERT_FALSE(records.empty());
    for (const auto& v : records) {
        const uint32_t position = uint32_t(std::stoul(v.at("position"), nullptr, 0));
        const std::vector<uint8_t> expected = Hex(v.at("stream"));
        std::vector<uint8_t> zeros(expected.size(), 0), plain(expected.size(), 0);
        ASSERT_TRUE(CipherProcessSeal(engine, zeros.data(), zeros.size(), position));
        EXPECT_EQ(ToHex(zeros.data(), zeros.size()), v.at("stream")) << v.at("position");
        ref::Process(kGoldenKey, plain.data(), plain.size(), position);
        EXPECT_EQ(plain, expected) << v.at("position");
    }
}

INSTANTIATE_TEST_SUITE_P(Generators, SealReference, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Widest"; });

}  // namespace
}  // namespace zavik::test
