// Key rules, restart and position properties, streaming, teardown and
// settings of the cipher engine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/cipher_state.h"
#include "support/sandbox.h"
#include "vectors.h"

namespace zavik::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Exercises the cipher engine directly: CipherInit takes a key for one algorithm, the processing
// functions change a buffer, and CipherTeardown wipes what is held. Most tests compare two ways to
// the same bytes, such as one call against chunks, one thread against several, or the AES paths
// against each other, so no expected ciphertext is needed here. Input comes from seeded patterns
// and is repeatable. Deployment settings supply the initialisation vectors, so they must be in
// place before a key is set.
Bytes Pattern(size_t size, uint32_t seed) {
    const std::string s = PatternBytes(size, seed);
    return Bytes(s.begin(), s.end());
}

// Gives bytes first + 1 up to first + 200 and then repeats. They stay clear of zero as long as
// first is at most 55, or the key is short enough not to reach 256; a zero would shorten the key
// for most algorithms.
Bytes NonzeroKey(size_t size, uint8_t first = 0x11) {
    Bytes key(size);
    for (size_t i = 0; i < size; ++i) key[i] = uint8_t(first + i % 200 + 1);
    return key;
}

// Puts the default settings in place around each test, because one test here replaces them with
// broken ones and would affect whatever runs next.
class CipherEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        Sandbox::Get().DefaultDeploy();
        // Traces from earlier work are dropped so that a test reading the debug output sees its
        // own records.
        Sandbox::Get().ClearDebugOutput();
    }
    void TearDown() override { Sandbox::Get().DefaultDeploy(); }
};

// Runs one algorithm's processing function over a buffer as the file
// operations do for a chunk at `position`.
void Process(CipherEngine& e, uint32_t algorithm, Bytes& data, uint32_t position, bool decrypt) {
    // Only SEAL uses the position; the others restart at each block and ignore it. Decrypt matters
    // for AES alone, as the rest use one operation for both directions. A failed ASSERT leaves
    // just this helper, so the calling test goes on.
    switch (algorithm) {
        case kCipherSeal: ASSERT_TRUE(CipherProcessSeal(e, data.data(), data.size(), position)); break;
        case kCipherRc4: ASSERT_TRUE(CipherProcessRc4(e, data.data(), data.size())); break;
        case kCipherAes:
            ASSERT_TRUE(decrypt ? CipherDecryptAes(e, data.data(), data.data(), data.size())
                                : CipherEncryptAes(e, data.data(), data.data(), data.size()));
            break;
        case kCipherSm4: ASSERT_TRUE(CipherProcessSm4(e, data.data(), data.data(), data.size())); break;
    }
}

// Shows how many key bytes count. For SEAL, RC4 and AES the key ends at its first zero byte, and
// the length up to there has to fit the algorithm; SM4 goes by the length passed in.
TEST_F(CipherEngineTest, KeyRules) {
    Bytes seal24 = NonzeroKey(24);
    seal24[20] = 0;
    Bytes sealZeroInside = NonzeroKey(20);
    sealZeroInside[7] = 0;
    Bytes rc4LeadingZero = NonzeroKey(8);
    rc4LeadingZero[0] = 0;
    // Twenty bytes with a zero at index 16 count as 16, so they are taken as an AES-128 key, while
    // twenty nonzero bytes fit no AES key size and are refused.
    Bytes aes16Then0 = NonzeroKey(20);
    aes16Then0[16] = 0;
    Bytes sm4WithZeros(16, 0);
    struct Case {
        const char* what;
        uint32_t algorithm;
        Bytes key;
        bool accepted;
    } cases[] = {
        {"SEAL 20 nonzero bytes", kCipherSeal, NonzeroKey(20), true},
        {"SEAL 24 bytes, byte 20 zero", kCipherSeal, seal24, true},
        {"SEAL zero among the first 20", kCipherSeal, sealZeroInside, false},
        {"SEAL 21 nonzero bytes", kCipherSeal, NonzeroKey(21), false},
        {"SEAL 19 bytes", kCipherSeal, NonzeroKey(19), false},
        {"RC4 1 byte", kCipherRc4, NonzeroKey(1), true},
        {"RC4 300 bytes", kCipherRc4, NonzeroKey(300), true},
        {"RC4 empty before a zero", kCipherRc4, rc4LeadingZero, false},
        {"AES-128", kCipherAes, NonzeroKey(16), true},
        {"AES-192", kCipherAes, NonzeroKey(24), true},
        {"AES-256", kCipherAes, NonzeroKey(32), true},
        {"AES 16 bytes then a zero", kCipherAes, aes16Then0, true},
        {"AES 15 bytes", kCipherAes, NonzeroKey(15), false},
        {"AES 20 bytes", kCipherAes, NonzeroKey(20), false},
        {"AES 33 bytes", kCipherAes, NonzeroKey(33), false},
        {"SM4 16 bytes", kCipherSm4, NonzeroKey(16), true},
        {"SM4 zero bytes count", kCipherSm4, sm4WithZeros, true},
        {"SM4 15 bytes", kCipherSm4, NonzeroKey(15), false},
        {"algorithm 0", 0, NonzeroKey(20), false},
        {"algorithm 5", 5, NonzeroKey(20), false},
    };
    for (const auto& c : cases) {
        // A new engine for each row, so a key held from the row before cannot influence the
        // outcome.
        CipherEngine engine;
        EXPECT_EQ(CipherInit(engine, c.key.data(), uint32_t(c.key.size()), c.algorithm), c.accepted)
            << c.what;
        // The algorithm is taken whatever the outcome.
        EXPECT_EQ(engine.algorithm(), c.algorithm) << c.what;
    }
}

// Length 0 is turned away before anything is stored. That differs from other refused keys, after
// which the engine already reports the new algorithm.
TEST_F(CipherEngineTest, LengthZeroChangesNothing) {
    CipherEngine engine;
    const Bytes key = NonzeroKey(16);
    ASSERT_TRUE(CipherInit(engine, key.data(), 16, kCipherRc4));
    EXPECT_FALSE(CipherInit(engine, key.data(), 0, kCipherAes));
    EXPECT_EQ(engine.algorithm(), uint32_t(kCipherRc4));
    Bytes data(100, 0);
    // Shows that the RC4 key is still held and usable, not merely that the algorithm number
    // survived.
    EXPECT_TRUE(CipherProcessRc4(engine, data.data(), data.size()));
}

// After a refused algorithm number, the content function must leave the buffer as it is and not
// run it through some default cipher.
TEST_F(CipherEngineTest, UnknownAlgorithmPassesContentUnchanged) {
    CipherEngine engine;
    const Bytes key = NonzeroKey(20);
    EXPECT_FALSE(CipherInit(engine, key.data(), 20, 5));
    const Bytes original = Pattern(5000, 3);
    Bytes data = original;
    CipherProcessContent(engine, data.data(), data.size(), 1, false);
    EXPECT_EQ(data, original);
}

// Two engines get the same key bytes with different lengths, the full one and the one that ends at
// the zero byte. Equal output proves that the bytes behind the zero have no effect.
TEST_F(CipherEngineTest, OnlyTheQualifyingKeyBytesCount) {
    // SEAL: a 24-byte key whose byte 20 is zero works as its first 20 bytes.
    Bytes seal24 = NonzeroKey(24);
    seal24[20] = 0;
    // RC4: an 8-byte key whose fourth byte is zero works as 3 bytes.
    Bytes rc4 = NonzeroKey(8);
    rc4[3] = 0;
    struct Case {
        uint32_t algorithm;
        Bytes longKey;
        size_t shortLength;
    } cases[] = {{kCipherSeal, seal24, 20}, {kCipherRc4, rc4, 3}};
    for (const auto& c : cases) {
        CipherEngine a, b;
        ASSERT_TRUE(CipherInit(a, c.longKey.data(), uint32_t(c.longKey.size()), c.algorithm));
        ASSERT_TRUE(CipherInit(b, c.longKey.data(), uint32_t(c.shortLength), c.algorithm));
        Bytes x = Pattern(4096, 9), y = x;
        Process(a, c.algorithm, x, 4096, false);
        Process(b, c.algorithm, y, 4096, false);
        EXPECT_EQ(x, y) << "algorithm " << c.algorithm;
    }
}

// A refused SEAL key must not be loaded even in part. The engine that saw the bad key is compared
// with one that never did, at the same position.
TEST_F(CipherEngineTest, FailedSealInitKeepsTheHeldKey) {
    CipherEngine engine, fresh;
    const Bytes key = NonzeroKey(20);
    ASSERT_TRUE(CipherInit(engine, key.data(), 20, kCipherSeal));
    ASSERT_TRUE(CipherInit(fresh, key.data(), 20, kCipherSeal));
    // Starts from 0x40, so its bytes differ from those of the held key; with equal bytes a partly
    // loaded key could go unnoticed.
    const Bytes bad = NonzeroKey(21, 0x40);
    EXPECT_FALSE(CipherInit(engine, bad.data(), 21, kCipherSeal));
    Bytes x = Pattern(600, 4), y = x;
    ASSERT_TRUE(CipherProcessSeal(engine, x.data(), x.size(), 8192));
    ASSERT_TRUE(CipherProcessSeal(fresh, y.data(), y.size(), 8192));
    EXPECT_EQ(x, y);
}

// SEAL, RC4 and SM4 act as stream ciphers here, so the same call encrypts and decrypts. AES is
// left out because it has separate functions for the two directions. Both calls use position
// 12288, as SEAL's keystream depends on it.
TEST_F(CipherEngineTest, ProcessingTwiceRestores) {
    for (uint32_t algorithm : {kCipherSeal, kCipherRc4, kCipherSm4}) {
        CipherEngine engine;
        const Bytes key = NonzeroKey(algorithm == kCipherSeal ? 20 : 16);
        ASSERT_TRUE(CipherInit(engine, key.data(), uint32_t(key.size()), algorithm));
        const Bytes original = Pattern(3000, algorithm);
        Bytes data = original;
        Process(engine, algorithm, data, 12288, false);
        EXPECT_NE(data, original);
        Process(engine, algorithm, data, 12288, false);
        EXPECT_EQ(data, original) << "algorithm " << algorithm;
    }
}

// Restarting at each 512-byte block is what lets content be processed in pieces without passing
// cipher state from one piece to the next.
TEST_F(CipherEngineTest, EveryBlockRestartsFromTheKey) {
    // RC4 and SM4 over 1024 zero bytes give two equal halves; AES encryption
    // of two equal 512-byte blocks gives two equal results.
    for (uint32_t algorithm : {kCipherRc4, kCipherSm4, kCipherAes}) {
        CipherEngine engine;
        const Bytes key = NonzeroKey(16);
        ASSERT_TRUE(CipherInit(engine, key.data(), 16, algorithm));
        Bytes data = algorithm == kCipherAes ? Pattern(512, 5) : Bytes(512, 0);
        data.insert(data.end(), data.begin(), data.end());
        Process(engine, algorithm, data, 0, false);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + 512, data.begin() + 512))
            << "algorithm " << algorithm;
        // Guards against a function that does nothing: untouched data would also have two equal
        // halves.
        EXPECT_NE(data, Bytes(1024, 0));
    }
}

// The lengths leave a tail shorter than the 16-byte AES block, and two of them are smaller than a
// whole block. Output keeps the input's length, so the tail has to be restored without padding.
TEST_F(CipherEngineTest, AesRoundTripWithTail) {
    for (bool fallback : {false, true}) {
        CipherEngine engine;
        // Set before CipherInit, as in each test that forces a path, so that the key is prepared
        // for the implementation that will use it.
        engine.state().forceAesFallback = fallback;
        const Bytes key = NonzeroKey(32);
        ASSERT_TRUE(CipherInit(engine, key.data(), 32, kCipherAes));
        for (size_t size : {size_t(700), size_t(1), size_t(15), size_t(17), size_t(4096 * 9 + 33)}) {
            const Bytes original = Pattern(size, uint32_t(size));
            Bytes data = original;
            ASSERT_TRUE(CipherEncryptAes(engine, data.data(), data.data(), data.size()));
            EXPECT_NE(data, original);
            ASSERT_TRUE(CipherDecryptAes(engine, data.data(), data.data(), data.size()));
            EXPECT_EQ(data, original) << size << (fallback ? " fallback" : " AES-NI");
        }
    }
}

// All paths must be interchangeable, since a file encrypted on one machine may be decrypted on
// another with different processor features.
TEST_F(CipherEngineTest, AesPathsAgree) {
    // Separate input and output buffers, every length around the 16, 512,
    // 4096 and 8192-byte boundaries and past one group of the fallback's 64
    // chains: the VAES, AES-NI and fallback paths give the same bytes.
    for (size_t keyLength : {16, 24, 32}) {
        CipherEngine wide, narrow, fb;
        // The first engine is left to choose by itself; this one is held to the narrower path and
        // the next to the fallback, whose result serves as the reference for both.
        narrow.state().forceAesNarrow = true;
        fb.state().forceAesFallback = true;
        const Bytes key = NonzeroKey(keyLength);
        for (CipherEngine* e : {&wide, &narrow, &fb}) {
            ASSERT_TRUE(CipherInit(*e, key.data(), uint32_t(keyLength), kCipherAes));
        }
        // Size 0 must succeed as well. The last two are 29372 and 33468 bytes: three wide groups,
        // a half group and a tail, and then all 64 chains of the fallback with 700 bytes beyond
        // them.
        for (size_t size : {0, 16, 31, 511, 512, 513, 4095, 4096, 4097, 8191, 8192, 8193,
                            3 * 8192 + 4096 + 700, 64 * 512 + 700}) {
            const Bytes in = Pattern(size, 77);
            for (bool decrypt : {false, true}) {
                Bytes results[3];
                int i = 0;
                for (CipherEngine* e : {&wide, &narrow, &fb}) {
                    Bytes& out = results[i++];
                    out.resize(size);
                    ASSERT_TRUE(decrypt ? CipherDecryptAes(*e, in.data(), out.data(), size)
                                        : CipherEncryptAes(*e, in.data(), out.data(), size));
                }
                EXPECT_EQ(results[0], results[2]) << keyLength << "/" << size << (decrypt ? " dec" : " enc");
                EXPECT_EQ(results[1], results[2]) << keyLength << "/" << size << (decrypt ? " dec" : " enc");
            }
        }
    }
}

// The file engine lets several threads cipher different buffers with one
// engine: each gets the bytes a single thread would, for every algorithm
// that says it may be shared; the libcrypto AES path says it may not.
TEST_F(CipherEngineTest, EngineSharedByThreadsGivesTheBytesOfOne) {
    // Shared use is tested in both directions for every algorithm, always against one call over
    // the entire buffer.
    struct Case {
        const char* name;
        uint32_t algorithm;
        size_t keyLength;
    };
    const Case cases[] = {{"SEAL", kCipherSeal, 20}, {"RC4", kCipherRc4, 16},
                          {"AES", kCipherAes, 32}, {"SM4", kCipherSm4, 16}};
    constexpr size_t kThreads = 6;
    constexpr size_t kPiece = 16 * 4096 + 4096;  // 17 chunks each
    const Bytes original = Pattern(kThreads * kPiece, 9);
    for (const Case& c : cases) {
        for (bool decrypt : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (decrypt ? " decrypt" : " encrypt"));
            CipherEngine engine;
            const Bytes key = NonzeroKey(c.keyLength);
            ASSERT_TRUE(CipherInit(engine, key.data(), uint32_t(c.keyLength), c.algorithm));
            // Sharing depends on the path AES has taken on this machine, so the expected answer is
            // read from the engine's state and not fixed in the table.
            const bool shareable = c.algorithm != kCipherAes || engine.state().aesUseNi;
            ASSERT_EQ(CipherSharedByThreads(engine), shareable);
            if (!shareable) continue;  // no AES instructions: the libcrypto path, below
            Bytes alone = original;
            ASSERT_TRUE(CipherProcessContent(engine, alone.data(), alone.size(), 1, decrypt));
            Bytes shared = original;
            std::vector<std::thread> threads;
            // Each thread writes its own element and its own piece of the buffer, so the threads
            // share nothing but the engine. Results are checked after the join.
            bool ok[kThreads] = {};
            for (size_t t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    // Chunk numbers go on from piece to piece: with 17 chunks each, thread 0
                    // starts at chunk 1, thread 1 at 18 and thread 2 at 35. SEAL would give other
                    // bytes if each piece began at 1.
                    ok[t] = CipherProcessContent(engine, shared.data() + t * kPiece, kPiece,
                                                 uint32_t(1 + t * (kPiece / 4096)), decrypt);
                });
            }
            for (std::thread& thread : threads) thread.join();
            for (size_t t = 0; t < kThreads; ++t) EXPECT_TRUE(ok[t]) << t;
            EXPECT_TRUE(shared == alone);
        }
    }
    // Checked separately because on a machine with AES instructions the loop above never reaches
    // the path that must not be shared.
    CipherEngine fallback;
    fallback.state().forceAesFallback = true;
    const Bytes key = NonzeroKey(16);
    ASSERT_TRUE(CipherInit(fallback, key.data(), 16, kCipherAes));
    EXPECT_FALSE(CipherSharedByThreads(fallback));
}

// SEAL's keystream is tied to the byte position and not to the start of a call. Splitting at 17,
// for example, means a second call at position 4113, and both parts together must equal the single
// call.
TEST_F(CipherEngineTest, SealFollowsThePositionWhateverTheSplit) {
    CipherEngine engine;
    const Bytes key = NonzeroKey(20);
    ASSERT_TRUE(CipherInit(engine, key.data(), 20, kCipherSeal));
    const Bytes original = Pattern(4096, 11);
    Bytes whole = original;
    ASSERT_TRUE(CipherProcessSeal(engine, whole.data(), 4096, 4096));
    for (size_t split : {1, 17, 495, 2048, 4095}) {
        Bytes parts = original;
        ASSERT_TRUE(CipherProcessSeal(engine, parts.data(), split, 4096));
        ASSERT_TRUE(CipherProcessSeal(engine, parts.data() + split, 4096 - split,
                                      uint32_t(4096 + split)));
        EXPECT_EQ(parts, whole) << "split at " << split;
    }
}

// CipherProcessContent must equal the plain method: cut the data into 4096-byte chunks and process
// each at its own position. That holds whether it works chunk by chunk or in larger groups inside.
TEST_F(CipherEngineTest, ContentMatchesChunkByChunkCalls) {
    struct Case {
        uint32_t algorithm;
        size_t keyLength;
        uint32_t firstChunk;
    } cases[] = {
        {kCipherSeal, 20, 1},
        // Positions 2^32 - 8192, 2^32 - 4096, then 0 and 4096.
        {kCipherSeal, 20, (1u << 20) - 2},
        {kCipherRc4, 16, 1},
        {kCipherAes, 16, 1},
        {kCipherAes, 24, 3},
        {kCipherSm4, 16, 1},
    };
    for (const auto& c : cases) {
        for (bool decrypt : {false, true}) {
            CipherEngine engine;
            const Bytes key = NonzeroKey(c.keyLength);
            ASSERT_TRUE(CipherInit(engine, key.data(), uint32_t(c.keyLength), c.algorithm));
            // Five whole chunks and a rest of 1000 bytes, so a short last chunk is part of each
            // case.
            const Bytes original = Pattern(5 * 4096 + 1000, c.algorithm);
            Bytes streamed = original;
            CipherProcessContent(engine, streamed.data(), streamed.size(), c.firstChunk, decrypt);
            Bytes chunked;
            for (size_t off = 0; off < original.size(); off += 4096) {
                Bytes chunk(original.begin() + off,
                            original.begin() + std::min(original.size(), off + 4096));
                // The cast keeps the low 32 bits, which gives the wrap that the second SEAL row
                // needs: its third chunk has number 2^20, and 2^20 * 4096 = 2^32 becomes position
                // 0.
                Process(engine, c.algorithm, chunk, uint32_t(4096u * (c.firstChunk + off / 4096)),
                        decrypt);
                chunked.insert(chunked.end(), chunk.begin(), chunk.end());
            }
            EXPECT_EQ(streamed, chunked) << "algorithm " << c.algorithm << " from chunk "
                                         << c.firstChunk << (decrypt ? " decrypt" : "");
            EXPECT_NE(streamed, original);
        }
    }
}

// One engine is given a key for each algorithm in turn, so there is material of all four to wipe,
// with the AES part prepared once for each implementation.
TEST_F(CipherEngineTest, TeardownWipesEveryAlgorithm) {
    for (bool fallback : {false, true}) {
        CipherEngine engine;
        engine.state().forceAesFallback = fallback;
        const Bytes k20 = NonzeroKey(20), k16 = NonzeroKey(16);
        ASSERT_TRUE(CipherInit(engine, k20.data(), 20, kCipherSeal));
        ASSERT_TRUE(CipherInit(engine, k16.data(), 16, kCipherRc4));
        ASSERT_TRUE(CipherInit(engine, k16.data(), 16, kCipherAes));
        ASSERT_TRUE(CipherInit(engine, k16.data(), 16, kCipherSm4));
        // Makes sure there is something to wipe; without it, a check that always reported "wiped"
        // would pass.
        ASSERT_FALSE(CipherStateWiped(engine.state()));

        CipherTeardown(engine);
        EXPECT_TRUE(CipherStateWiped(engine.state()));
        EXPECT_EQ(engine.algorithm(), uint32_t(kCipherSm4));  // outlives the teardown
        // A second teardown has to be harmless, so callers need not keep track of whether the
        // engine was torn down already.
        CipherTeardown(engine);
        EXPECT_TRUE(CipherStateWiped(engine.state()));

        // Nothing is held any more: every processing function refuses and
        // leaves the data as it was.
        const Bytes original = Pattern(600, 2);
        Bytes data = original;
        EXPECT_FALSE(CipherProcessSeal(engine, data.data(), data.size(), 4096));
        EXPECT_FALSE(CipherProcessRc4(engine, data.data(), data.size()));
        EXPECT_FALSE(CipherEncryptAes(engine, data.data(), data.data(), data.size()));
        EXPECT_FALSE(CipherDecryptAes(engine, data.data(), data.data(), data.size()));
        EXPECT_FALSE(CipherProcessSm4(engine, data.data(), data.data(), data.size()));
        EXPECT_EQ(data, original);
    }
}

// An initialisation vector that is absent or malformed blocks its own algorithm and no other. The
// refusal leaves exactly one trace record, which names the setting.
TEST_F(CipherEngineTest, MissingInitialisationVectorsRefuseOnlyTheirAlgorithm) {
    struct Case {
        const char* ini;
        uint32_t refused;
        uint32_t accepted;
        const char* setting;
    } cases[] = {
        {"", kCipherAes, kCipherSm4, "AesIv"},
        {"zz0102030405060708090A0B0C0D0E0F", kCipherAes, kCipherSm4, "AesIv"},  // malformed
        {"-", kCipherSm4, kCipherAes, "Sm4Iv"},
    };
    const std::string goodIv = "00112233445566778899AABBCCDDEEFF";
    for (const auto& c : cases) {
        const std::string bad = std::string(c.ini) == "-" ? "" : c.ini;
        // DeployIni takes the AES vector first and the SM4 vector second, so the bad value goes to
        // the refused algorithm and the good one to the other. TearDown puts the default settings
        // back.
        Sandbox::Get().WriteDeploySettings(c.refused == kCipherAes ? DeployIni(bad, goodIv)
                                                                   : DeployIni(goodIv, bad));
        // Writing the settings may leave records too; clearing here means the count below covers
        // only the one CipherInit call.
        Sandbox::Get().ClearDebugOutput();
        CipherEngine engine;
        const Bytes key = NonzeroKey(16);
        EXPECT_FALSE(CipherInit(engine, key.data(), 16, c.refused)) << c.setting;
        const std::string trace = Sandbox::Get().ReadDebugOutput();
        size_t records = 0;
        for (size_t at = trace.find("LEVEL=4"); at != std::string::npos;
             at = trace.find("LEVEL=4", at + 1)) {
            ++records;
        }
        EXPECT_EQ(records, 1u) << trace;
        EXPECT_NE(trace.find(c.setting), std::string::npos) << trace;
        // The trace may name a setting but must not reveal a vector's value.
        EXPECT_EQ(trace.find(goodIv), std::string::npos);
        // The same engine is used again, which shows that the refusal did not leave it unusable.
        EXPECT_TRUE(CipherInit(engine, key.data(), 16, c.accepted));
    }
}

// Engines must share no hidden state: with four algorithms running side by side, any common table
// or buffer would make a result differ from the run done alone.
TEST_F(CipherEngineTest, EnginesOnSeveralThreadsKeepTheirOwnKeys) {
    // Each thread runs its own key through its own engine; the results equal
    // those of the same work done alone.
    constexpr int kThreads = 4;
    const uint32_t algorithms[kThreads] = {kCipherSeal, kCipherRc4, kCipherAes, kCipherSm4};
    auto work = [&](int t) {
        CipherEngine engine;
        // The first byte follows from the thread number, 0, 13, 26 or 39, so no two threads use
        // the same key and a mix-up of keys shows in the output.
        const Bytes key = NonzeroKey(algorithms[t] == kCipherSeal ? 20 : 16, uint8_t(t * 13));
        Bytes data = Pattern(64 * 1024, 100);
        if (!CipherInit(engine, key.data(), uint32_t(key.size()), algorithms[t])) return Bytes();
        // Even rounds encrypt and odd rounds decrypt, so after 20 rounds the data is the original
        // pattern again. The extra pass afterwards leaves encrypted bytes to compare, and an error
        // in any round carries through to them.
        for (int round = 0; round < 20; ++round) {
            CipherProcessContent(engine, data.data(), data.size(), 1, round % 2 == 1);
        }
        CipherProcessContent(engine, data.data(), data.size(), 1, false);
        CipherTeardown(engine);
        return data;
    };
    Bytes alone[kThreads], together[kThreads];
    for (int t = 0; t < kThreads; ++t) alone[t] = work(t);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { together[t] = work(t); });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        // work returns an empty buffer when CipherInit fails; two empty results would compare
        // equal and hide that.
        ASSERT_FALSE(alone[t].empty());
        EXPECT_EQ(together[t], alone[t]) << "algorithm " << algorithms[t];
    }
}

}  // namespace
}  // namespace zavik::test

namespace zavik::test {
namespace {

// VmFlags of the mapping that holds `address`, from /proc/self/smaps.
std::string MappingFlags(const void* address) {
    // Walks through smaps as a list of sections: a header line with an address range, then
    // attribute lines. The flag inside remembers whether the latest header covered the address, so
    // the first VmFlags line after it is the right one. An empty result means no mapping was
    // found.
    const auto at = reinterpret_cast<uintptr_t>(address);
    std::istringstream smaps(ReadFile("/proc/self/smaps"));
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long from = 0, to = 0;
        // In a header such as "7f00-7f10 rw-p 0000 00:00 0" the first space comes before the first
        // colon, while in an attribute line such as "Size: 4 kB" the colon comes first. This keeps
        // attribute names that begin with hex letters from being taken for ranges.
        if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(':') > line.find(' ')) {
            // The end address is the first byte after the mapping, so it is excluded; otherwise an
            // address on the border would match two neighbouring mappings.
            inside = at >= from && at < to;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return "";
}

// Keys, tables and keystreams live in pages that a core dump leaves out
// (the system also locks them where its limits allow).
TEST(CipherMemory, EngineStateIsKeptOutOfCoreDumps) {
    // This test does not use the fixture, so it has to provide the settings itself; without an AES
    // vector CipherInit would refuse the key.
    Sandbox::Get().DefaultDeploy();
    CipherEngine engine;
    const Bytes key = NonzeroKey(16);
    ASSERT_TRUE(CipherInit(engine, key.data(), 16, kCipherAes));
    const std::string flags = MappingFlags(&engine.state().secrets);
    ASSERT_FALSE(flags.empty());
    // "dd" is the kernel's flag for memory left out of core dumps. The spaces on both sides match
    // it as a whole word, and the added one lets it match at the end of the line as well.
    EXPECT_NE((flags + " ").find(" dd "), std::string::npos) << flags;
    CipherTeardown(engine);
}

}  // namespace
}  // namespace zavik::test
