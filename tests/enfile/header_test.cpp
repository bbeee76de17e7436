// Header recognition, CRC, sealing and the two text helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "enfile/header.h"
#include "support/sandbox.h"

namespace zavik::test {
namespace {

// Bit-at-a-time CRC-32, written from the polynomial alone: the second
// implementation the table-driven one is compared with.
uint32_t BitwiseCrc32(const uint8_t* data, size_t size) {
    // Starts from all ones and is inverted at the end, as the zlib CRC-32 does it.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // The mask is all ones when the lowest bit is set and 0 otherwise, so the polynomial is
        // applied without a branch. It is the bit-reversed form, which goes with shifting right.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

std::vector<uint8_t> RandomBlock(uint32_t seed) {
    // The standard fixes the output of mt19937, so a seed gives the same block on every platform
    // and a failure can be repeated.
    std::mt19937 gen(seed);
    std::vector<uint8_t> block(kHeaderSize);
    for (auto& b : block) b = uint8_t(gen());
    return block;
}

EnFileHeader SampleHeader() {
    EnFileHeader h;
    // Clears padding as well as fields. The CRC and the memcmp checks run over raw bytes, so two
    // sample headers have to be identical in all of them.
    std::memset(&h, 0, sizeof(h));
    std::memcpy(h.label, kHeaderLabel, sizeof(h.label));
    std::memcpy(h.labelSuffix, kHeaderLabelSuffix, sizeof(h.labelSuffix));
    std::memcpy(h.magic, kHeaderMagic, sizeof(h.magic));
    h.version = kHeaderVersion;
    h.fileType = kFileTypeEncrypted;
    std::memcpy(h.author, "alice", 5);
    std::memset(h.fill, kHeaderFill, sizeof(h.fill));
    return h;
}

class HeaderTest : public ::testing::Test {
protected:
    // The time tests compare the entire debug output, so text left by an earlier test would make
    // them fail.
    void SetUp() override { Sandbox::Get().ClearDebugOutput(); }
};

TEST_F(HeaderTest, CrcMatchesIndependentAnswers) {
    // 4096 bytes (i * 7 + 3) mod 256: CRC from Python's zlib.crc32.
    std::vector<uint8_t> pattern(kHeaderSize);
    // The cast keeps the low 8 bits: index 36 gives 255 and index 37 gives 262 - 256 = 6.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 7 + 3);
    EXPECT_EQ(HeaderCrc(pattern.data()), 0x5E4E1995u);
    EXPECT_EQ(HeaderCrcPortable(pattern.data()), 0x5E4E1995u);
    const std::vector<uint8_t> zeros(kHeaderSize, 0), ones(kHeaderSize, 0xFF);
    for (const auto* block : {&zeros, &ones}) {
        EXPECT_EQ(HeaderCrc(block->data()), BitwiseCrc32(block->data(), block->size()));
        EXPECT_EQ(HeaderCrcPortable(block->data()), BitwiseCrc32(block->data(), block->size()));
    }
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        const auto block = RandomBlock(seed);
        EXPECT_EQ(HeaderCrc(block.data()), BitwiseCrc32(block.data(), block.size()));
        EXPECT_EQ(HeaderCrcPortable(block.data()), BitwiseCrc32(block.data(), block.size()));
        // Lengths from 110 to 1953, within the 4096-byte block, test the general function on sizes
        // other than a full header.
        const size_t odd = 13 + seed * 97;
        EXPECT_EQ(Crc32(block.data(), odd), BitwiseCrc32(block.data(), odd));
    }
}

TEST_F(HeaderTest, RecognitionLooksAtTheMagicOnly) {
    EXPECT_FALSE(IsEnFileHeader(nullptr));
    auto block = RandomBlock(3);
    EXPECT_FALSE(IsEnFileHeader(block.data()));
    // The magic takes bytes 64 to 79, so the flip of byte 79 below changes its last byte by one
    // bit.
    std::memcpy(block.data() + 64, kHeaderMagic, 16);
    EXPECT_TRUE(IsEnFileHeader(block.data()));  // nothing else is valid
    block[79] ^= 1;
    EXPECT_FALSE(IsEnFileHeader(block.data()));
}

TEST_F(HeaderTest, SealIgnoresWhateverTheCrcFieldHeld) {
    EnFileHeader zero = SampleHeader(), garbage = SampleHeader();
    garbage.headerCrc = 0xDEADBEEF;
    ASSERT_TRUE(SealHeader(&zero));
    ASSERT_TRUE(SealHeader(&garbage));
    EXPECT_EQ(zero.headerCrc, garbage.headerCrc);
    // The CRC covers the whole header with its own field taken as 0. The copy rebuilds that state
    // to compute the expected value independently.
    EnFileHeader copy = zero;
    copy.headerCrc = 0;
    EXPECT_EQ(zero.headerCrc, BitwiseCrc32(reinterpret_cast<uint8_t*>(&copy), kHeaderSize));
    EXPECT_FALSE(SealHeader(nullptr));
}

TEST_F(HeaderTest, CrcCheckCatchesEverySingleByteAndLeavesTheHeaderAlone) {
    EnFileHeader h = SampleHeader();
    ASSERT_TRUE(SealHeader(&h));
    const EnFileHeader sealed = h;
    EXPECT_TRUE(HeaderCrcValid(&h));
    EXPECT_EQ(std::memcmp(&h, &sealed, sizeof(h)), 0);
    auto* bytes = reinterpret_cast<uint8_t*>(&h);
    for (size_t i = 0; i < kHeaderSize; ++i) {
        // The same XOR applied twice restores the byte, so only one is wrong at a time. This
        // includes the bytes of the CRC field, where the stored value stops matching the computed
        // one.
        bytes[i] ^= 0x5A;
        EXPECT_FALSE(HeaderCrcValid(&h)) << "byte " << i;
        bytes[i] ^= 0x5A;
    }
    EXPECT_EQ(std::memcmp(&h, &sealed, sizeof(h)), 0);
    EXPECT_FALSE(HeaderCrcValid(nullptr));
}

TEST_F(HeaderTest, GuidText) {
    // The first three GUID groups are stored little-endian and the last 8 bytes in order: 67 45 23
    // 01 becomes 01234567, AB 89 becomes 89AB. The third group is printed in lower case, so EF CD
    // becomes cdef.
    struct Case {
        uint8_t guid[16];
        const char* text;
    } cases[] = {
        {{0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32,
          0x10},
         "0123456789ABcdefFEDCBA9876543210"},
        {{0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB,
          0xAB},
         "ABABABABABABababABABABABABABABAB"},
        {{}, "00000000000000000000000000000000"},
    };
    for (const auto& c : cases) {
        char text[48];
        // Filled with a letter so that a missing terminator after the 32 digits would show in the
        // comparison.
        std::memset(text, 'x', sizeof(text));
        GuidText(c.guid, text);
        EXPECT_STREQ(text, c.text);
    }
}

TEST_F(HeaderTest, FileTimeText) {
    // The second case ends 100 ns before the next full second and still prints 58, so fractions
    // are cut and not rounded. The last case is the largest value with the top bit clear.
    struct Case {
        uint64_t fileTime;  // from Python: (datetime - datetime(1601, 1, 1)) in 100 ns
        const char* text;
    } cases[] = {
        {132594016890000000ull, "03/05/2021 07:08:09"},
        {134424575989999999ull, "12/22/2026 23:59:58"},
        {0, "01/01/1601 00:00:00"},
        {0x7FFFFFFFFFFFFFFFull, "09/14/30828 02:48:05"},
    };
    for (const auto& c : cases) {
        char text[32];
        ASSERT_TRUE(FileTimeText(&c.fileTime, text));
        EXPECT_STREQ(text, c.text);
    }
    EXPECT_EQ(Sandbox::Get().ReadDebugOutput(), "");
}

TEST_F(HeaderTest, FileTimeTextFailures) {
    char text[32];
    std::memset(text, 'q', sizeof(text));
    // One more than the largest time in the table above; FileTimeToSystemTime rejects values with
    // the top bit set.
    const uint64_t tooLarge = 1ull << 63;
    EXPECT_FALSE(FileTimeText(&tooLarge, text));
    for (char c : text) ASSERT_EQ(c, 'q');  // left as it was
    EXPECT_EQ(Sandbox::Get().ReadDebugOutput(), "Vesk--> FileTimeToSystemTime failed \n");

    // The first failure's line has to go, because the next comparison expects exactly two
    // messages, one for each null argument.
    Sandbox::Get().ClearDebugOutput();
    EXPECT_FALSE(FileTimeText(nullptr, text));
    EXPECT_FALSE(FileTimeText(&tooLarge, nullptr));
    EXPECT_EQ(Sandbox::Get().ReadDebugOutput(),
              "Vesk--> Time To String invalid param \nVesk--> Time To String invalid param \n");
}

}  // namespace
}  // namespace zavik::test
