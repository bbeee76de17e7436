// The content mapping of the file system against the library's whole-file
// encryption and decryption, for every cipher: reads at any offset, writes,
// gaps and truncates, without a mount.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "content_map.h"
#include "support/filecrypt_fixture.h"

namespace zavik::test {
namespace {

using zvekfs::ReadPlain;
using zvekfs::StoredFile;

// Stored bytes in memory.
class MemoryFile final : public StoredFile {
public:
    explicit MemoryFile(std::string bytes) : bytes_(std::move(bytes)) {}
    // Behaves like pread: 0 at or past the end, a short count when the range crosses it. With 10
    // stored bytes, 8 bytes at offset 6 give 4. The first test also keeps the subtraction from
    // wrapping.
    ssize_t ReadAt(uint8_t* buffer, size_t count, uint64_t offset) override {
        if (offset >= bytes_.size()) return 0;
        size_t n = std::min<size_t>(count, bytes_.size() - offset);
        std::memcpy(buffer, bytes_.data() + offset, n);
        return static_cast<ssize_t>(n);
    }
    // The failure switch is tested before anything changes, so a refused write leaves the bytes as
    // they were. A write past the end first grows the string, with zero bytes between the old end
    // and `offset`.
    int WriteAt(const uint8_t* buffer, size_t count, uint64_t offset) override {
        if (failWrites) return -EIO;
        if (bytes_.size() < offset + count) bytes_.resize(offset + count);
        std::memcpy(bytes_.data() + offset, buffer, count);
        return 0;
    }
    // Growing adds zero bytes to the stored form. These are not encrypted zeros, so the mapping
    // has to write a gap's ciphertext itself.
    int Resize(uint64_t size) override {
        bytes_.resize(size);
        return 0;
    }
    const std::string& bytes() const { return bytes_; }
    // Makes WriteAt fail; ReadAt and Resize are not affected.
    bool failWrites = false;

private:
    std::string bytes_;
};

// The parameter is an index into TestKeys(). Each test gives the same key to both sides, to the
// library through UseKey and to the engine through Init, because the results can match only then.
class ContentMapTest : public FileOpsTest, public ::testing::WithParamInterface<size_t> {
protected:
    const TestKey& Key() const { return TestKeys()[GetParam()]; }

    // The library's encryption of `plain`, as stored bytes.
    std::string Encrypt(const std::string& plain) {
        // The counter gives each call a new file, since one test encrypts many times. The library
        // works in place: source and target are the same path.
        std::string path = Path("enc-" + std::to_string(counter_++));
        WriteFile(path, plain);
        EXPECT_EQ(VeskEncryptFileW(U16(path).c_str(), U16(path).c_str()), VESK_OK);
        return ReadFile(path);
    }
    // The library's decryption of stored bytes.
    std::string Decrypt(const std::string& stored) {
        std::string path = Path("dec-" + std::to_string(counter_++));
        WriteFile(path, stored);
        EXPECT_EQ(VeskDecryptFileW(U16(path).c_str(), U16(path).c_str()), VESK_OK);
        return ReadFile(path);
    }
    void Init(CipherEngine& engine) {
        ASSERT_TRUE(CipherInit(engine, reinterpret_cast<const uint8_t*>(Key().bytes.data()),
                               static_cast<uint32_t>(Key().bytes.size()), Key().algorithm));
    }

    unsigned counter_ = 0;
};

TEST_P(ContentMapTest, ReadsAnyRangeOfTheLibrarysEncryption) {
    UseKey(Key());
    // 12988 bytes: three whole 4096-byte chunks and a tail of 700, which itself holds one full
    // 512-byte block and 188 bytes more.
    const std::string plain = PatternBytes(3 * 4096 + 700, 7);
    MemoryFile file(Encrypt(plain));
    ASSERT_EQ(zvekfs::PlainSizeOf(file.bytes().size()), plain.size());
    CipherEngine engine;
    Init(engine);
    struct Range {
        uint64_t offset;
        size_t count;
    };
    const uint64_t end = plain.size();
    // The ranges sit on the edges of blocks and chunks. {8191, 4098}, for example, covers the last
    // byte of one chunk, the whole next chunk and the first byte of the one after. {end - 10, 100}
    // must be cut to 10 bytes, and the last two must give 0.
    const Range ranges[] = {{0, 1},    {0, 4096},   {511, 2},       {512, 100},      {1000, 24},
                            {4095, 2}, {4096, 4096}, {4000, 5000},  {8191, 4098},    {0, 20000},
                            {end - 1, 1}, {end - 10, 100}, {end - 700, 700}, {end, 10}, {end + 5, 10}};
    for (const Range& r : ranges) {
        SCOPED_TRACE("offset " + std::to_string(r.offset) + " count " + std::to_string(r.count));
        std::vector<uint8_t> out(r.count);
        ssize_t n = ReadPlain(engine, file, plain.size(), r.offset, r.count, out.data());
        // The offset is compared first because `end - r.offset` is unsigned and would wrap for a
        // range that starts past the end.
        size_t expect = r.offset >= end ? 0 : std::min<size_t>(r.count, end - r.offset);
        ASSERT_EQ(n, static_cast<ssize_t>(expect));
        EXPECT_EQ(std::string(out.begin(), out.begin() + n), expect == 0 ? std::string() : plain.substr(r.offset, expect));
    }
}

TEST_P(ContentMapTest, WritesGapsAndTruncatesGiveTheLibrarysCiphertext) {
    UseKey(Key());
    // The plain text the file should hold. Each step is applied to it and to the stored file, and
    // the two are then compared.
    std::string mirror = PatternBytes(4096 + 900, 3);
    MemoryFile file(Encrypt(mirror));
    CipherEngine engine;
    Init(engine);
    struct Step {
        const char* what;
        uint64_t offset;  // truncate: the new size
        size_t count;     // 0: truncate
    };
    // Each step starts from the size the one before it left, so the order is part of the test.
    // From 4996 bytes the append gives 5296, the write at 9000 gives 9010 with a gap from 5296,
    // and the write at 20000 gives 20005. The last step leaves 514 bytes, 511 of them zeros.
    const Step steps[] = {
        {"inside one 512-byte block", 100, 50},
        {"across a 512-byte edge", 500, 30},
        {"across a chunk edge", 4090, 20},
        {"whole chunk", 0, 4096},
        {"append at the end", 4996, 300},
        {"past the end leaves a gap", 9000, 10},
        {"gap of more than a chunk", 20000, 5},
        {"shrink inside a chunk", 12000, 0},
        {"shrink to a chunk edge", 8192, 0},
        {"grow by truncate", 10000, 0},
        {"last byte", 9999, 1},
        {"shrink to nothing", 0, 0},
        {"write into an empty file", 511, 3},
    };
    uint32_t seed = 100;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        uint64_t size = mirror.size();
        if (step.count == 0) {
            ASSERT_EQ(zvekfs::TruncatePlain(engine, file, size, step.offset), 0);
            mirror.resize(step.offset, '\0');
        } else {
            // A new seed for each write makes the data differ between steps, so bytes left over
            // from an earlier step would show.
            std::string data = PatternBytes(step.count, seed++);
            uint64_t newSize = 0;
            ASSERT_EQ(zvekfs::WritePlain(engine, file, size, step.offset,
                                         reinterpret_cast<const uint8_t*>(data.data()), data.size(), &newSize),
                      0);
            // Fills the gap with zeros, the content expected of the file system, and must come
            // before replace(), which throws for a position past the end.
            if (mirror.size() < step.offset + data.size()) mirror.resize(step.offset + data.size(), '\0');
            mirror.replace(step.offset, data.size(), data);
            ASSERT_EQ(newSize, mirror.size());
        }
        ASSERT_EQ(zvekfs::PlainSizeOf(file.bytes().size()), mirror.size());
        // Done after each step and before the library decrypts, so that the header goes with the
        // new plain size.
        ASSERT_EQ(zvekfs::ResealHeader(file, mirror.size()), 0);
        // Byte-exact: the same ciphertext as the library's encryption of the
        // same content, and the library decrypts it back.
        EXPECT_EQ(file.bytes().substr(4096), Encrypt(mirror).substr(4096));
        // The comparison above starts at byte 4096, so the header is tested here, by the library
        // accepting the file.
        EXPECT_EQ(Decrypt(file.bytes()), mirror);
    }
}

TEST_P(ContentMapTest, LargeGapIsWrittenInPiecesAndReadsAsZeros) {
    UseKey(Key());
    MemoryFile file(Encrypt(""));
    CipherEngine engine;
    Init(engine);
    // 3145851 bytes of gap before a single written byte, so nearly all the stored content comes
    // from filling the gap.
    const uint64_t offset = 3 * (1 << 20) + 123;
    uint64_t newSize = 0;
    const uint8_t byte = 0x5A;
    ASSERT_EQ(zvekfs::WritePlain(engine, file, 0, offset, &byte, 1, &newSize), 0);
    ASSERT_EQ(newSize, offset + 1);
    std::vector<uint8_t> out(newSize);
    ASSERT_EQ(ReadPlain(engine, file, newSize, 0, out.size(), out.data()), static_cast<ssize_t>(out.size()));
    EXPECT_TRUE(std::all_of(out.begin(), out.end() - 1, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(out.back(), byte);
}

// Range excludes its end, giving indices 0 to 4. TestKeys() must have at least that many entries,
// and a sixth key would be tested only after this bound is raised.
INSTANTIATE_TEST_SUITE_P(Ciphers, ContentMapTest, ::testing::Range<size_t>(0, 5),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             // The key's name becomes part of the test name, so it must be unique
                             // and made of letters, digits and underscores.
                             return std::string(TestKeys()[info.param].name);
                         });

TEST(ContentMapErrors, FailedWriteAndShortStoredFileAreErrors) {
    CipherEngine engine;  // no algorithm: content passes unchanged
    MemoryFile file(std::string(4096 + 100, 'x'));
    file.failWrites = true;
    uint64_t newSize = 0;
    const uint8_t byte = 1;
    EXPECT_EQ(zvekfs::WritePlain(engine, file, 100, 10, &byte, 1, &newSize), -EIO);
    // The plain size claims more than is stored: the read fails, never pads.
    std::vector<uint8_t> out(200);
    EXPECT_EQ(ReadPlain(engine, file, 200, 0, 200, out.data()), -EIO);
    // Ten bytes are fewer than the 4096-byte header, so there is no whole header to reseal.
    MemoryFile tiny(std::string(10, 'x'));
    EXPECT_EQ(zvekfs::ResealHeader(tiny, 0), -EIO);
}

}  // namespace
}  // namespace zavik::test
