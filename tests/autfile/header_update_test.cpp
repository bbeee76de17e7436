/*
 * Changes the secret level and the minor file id in the headers of existing encrypted files and
 * checks that nothing else in the file moves. The fixture encrypts a document and returns its
 * bytes as the baseline; after an update the file is read again and compared with it offset by
 * offset. Because that comparison only limits where changes may lie, the tests check separately
 * that the new id differs and the CRC verifies. Further tests cover files without a header, files
 * that can't be opened, injected faults, and an update that must wait for a lock.
 */
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>

#include "support/file_access.h"
#include "support/filecrypt_fixture.h"

namespace zavik::test {
namespace {

namespace fs = std::filesystem;

class HeaderUpdateTest : public FileOpsTest {
protected:
    // Encrypts in place, so the name now holds the encrypted file whose bytes are returned for
    // later comparison.
    std::string Encrypted(const std::string& name, size_t contentSize = 6000) {
        WriteFile(Path(name), PatternBytes(contentSize, 11));
        EXPECT_EQ(VeskEncryptFileW(WPath(name).c_str(), WPath(name).c_str()), VESK_OK);
        return ReadFile(Path(name));
    }
};

// Offsets of the bytes that may differ between two files.
std::vector<size_t> DifferingOffsets(const std::string& a, const std::string& b) {
    // Compares only up to the shorter length and says nothing about a longer tail, so callers must
    // compare the sizes themselves.
    std::vector<size_t> out;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (a[i] != b[i]) out.push_back(i);
    }
    return out;
}

// Whether this process may open the file for writing.
bool OpensForWriting(const std::string& path) {
#if defined(_WIN32)
    std::FILE* file = _wfopen(FsPath(path).c_str(), L"r+b");
#else
    // Mode "r+b" needs write access but neither creates nor truncates, so the probe leaves the
    // file's content alone.
    std::FILE* file = std::fopen(path.c_str(), "r+b");
#endif
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

// The allowed bytes are the minor file id at 308 to 323, the CRC at 332 to 335 and, if `level` is
// set, the secret level at 220 to 223. A difference at 324 gives false. Identical files give true,
// so this doesn't prove that an update took place.
bool OnlyFieldsChanged(const std::string& before, const std::string& after, bool level) {
    if (before.size() != after.size()) return false;
    for (size_t at : DifferingOffsets(before, after)) {
        bool allowed = (at >= 308 && at < 324) || (at >= 332 && at < 336) || (level && at >= 220 && at < 224);
        if (!allowed) return false;
    }
    return true;
}

TEST_F(HeaderUpdateTest, SetSClassChangesLevelMinorIdAndCrcOnly) {
    const std::string before = Encrypted("doc");
    // A value with the top bit set shows that the level is stored as a full unsigned 32-bit
    // number.
    ASSERT_EQ(VeskSetSClassW(WPath("doc").c_str(), 0xFFFFFFF0u), VESK_OK);
    const std::string after = ReadFile(Path("doc"));
    EXPECT_TRUE(OnlyFieldsChanged(before, after, true));
    EnFileHeader h = HeaderOf(after);
    EXPECT_EQ(+h.secretLevel, 0xFFFFFFF0u);
    EXPECT_TRUE(CrcVerifies(h));
    EXPECT_NE(std::memcmp(h.minorFileId, HeaderOf(before).minorFileId, 16), 0);

    // The same level again still gives a new minor file id; the ANSI form too.
    ASSERT_EQ(VeskSetSClassA(Path("doc").c_str(), 0xFFFFFFF0u), VESK_OK);
    EnFileHeader again = HeaderOf(ReadFile(Path("doc")));
    // The level bytes are not allowed to differ this time, as the same value was written again.
    EXPECT_TRUE(OnlyFieldsChanged(after, ReadFile(Path("doc")), false));
    EXPECT_NE(std::memcmp(again.minorFileId, h.minorFileId, 16), 0);
    EXPECT_TRUE(CrcVerifies(again));
}

TEST_F(HeaderUpdateTest, UpdateMinorFileIdRepairsABrokenCrc) {
    std::string before = Encrypted("doc");
    // XOR with a nonzero value changes the byte whatever it held before.
    before[3000] ^= 0x55;  // a fill byte: the CRC no longer verifies
    WriteFile(Path("doc"), before);
    ASSERT_FALSE(CrcVerifies(HeaderOf(before)));

    ASSERT_EQ(VeskUpdateMinorFileIdW(WPath("doc").c_str()), VESK_OK);
    const std::string first = ReadFile(Path("doc"));
    EXPECT_TRUE(OnlyFieldsChanged(before, first, false));
    EXPECT_TRUE(CrcVerifies(HeaderOf(first)));
    // The repair computes a new CRC over the damaged byte; it doesn't bring the old byte back.
    EXPECT_EQ(first[3000], before[3000]);

    ASSERT_EQ(VeskUpdateMinorFileIdA(Path("doc").c_str()), VESK_OK);
    const std::string second = ReadFile(Path("doc"));
    EXPECT_TRUE(CrcVerifies(HeaderOf(second)));
    EXPECT_NE(std::memcmp(HeaderOf(first).minorFileId, HeaderOf(second).minorFileId, 16), 0);
}

TEST_F(HeaderUpdateTest, FilesWithoutAHeaderAreRefused) {
    // The sizes lie around the header length of 4096: 4095 is one byte too short to hold a header,
    // and 4096 is just long enough but lacks its marks.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"plain of 5000 bytes", PatternBytes(5000)},
        {"plain of 4096 bytes", PatternBytes(4096)},
        {"short", PatternBytes(4095)},
        {"empty", std::string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(Path("f"), c.bytes);
        EXPECT_EQ(VeskSetSClassW(WPath("f").c_str(), 3), VESK_E_NOT_ENCRYPTED);
        EXPECT_EQ(VeskUpdateMinorFileIdW(WPath("f").c_str()), VESK_E_NOT_ENCRYPTED);
        EXPECT_TRUE(ReadFile(Path("f")) == c.bytes);
    }
    // A short file that begins like a header is still refused.
    std::string partial = Encrypted("doc").substr(0, 4095);
    WriteFile(Path("f"), partial);
    EXPECT_EQ(VeskUpdateMinorFileIdW(WPath("f").c_str()), VESK_E_NOT_ENCRYPTED);
    EXPECT_EQ(ReadFile(Path("f")), partial);
}

TEST_F(HeaderUpdateTest, MissingOrReadOnlyFileFailsToOpen) {
    sandbox_->ClearDebugOutput();
    EXPECT_EQ(VeskSetSClassW(WPath("missing").c_str(), 1), VESK_E_FILE_OPEN);
    // A null path is reported like a file that can't be opened, unlike in the generating
    // functions, which answer VESK_E_PARAM.
    EXPECT_EQ(VeskSetSClassW(nullptr, 1), VESK_E_FILE_OPEN);
    EXPECT_EQ(VeskSetSClassA(nullptr, 1), VESK_E_FILE_OPEN);
    EXPECT_EQ(VeskUpdateMinorFileIdW(nullptr), VESK_E_FILE_OPEN);
    EXPECT_EQ(VeskUpdateMinorFileIdA(nullptr), VESK_E_FILE_OPEN);
    // The 2 is the system's error number for a file that doesn't exist, the same on Windows and
    // POSIX.
    EXPECT_NE(sandbox_->ReadDebugOutput().find("Vesk--> Set Aut File Header open file failed: 2"), std::string::npos);
    const std::string before = Encrypted("doc");
    const fs::path doc = FsPath(Path("doc"));
    // Without an option argument, permissions() replaces the whole set, so the owner's write bit
    // is dropped too.
    fs::permissions(doc, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Root opens read-only files for writing all the same (so does Wine run
    // by root, whatever the read-only attribute says).
    if (!OpensForWriting(Path("doc"))) {
        EXPECT_EQ(VeskUpdateMinorFileIdW(WPath("doc").c_str()), VESK_E_FILE_OPEN);
        EXPECT_EQ(ReadFile(Path("doc")), before);
    }
    // Windows removes no read-only file with its folder.
    fs::permissions(doc, fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(HeaderUpdateTest, EveryInjectedFailureLeavesTheFileAsItWas) {
    const std::string before = Encrypted("doc");
    // Each failed run must leave all bytes as they were. A new level under an old CRC would fail
    // this comparison, so a half-done header write can't pass unnoticed.
    unsigned runs = RunWithEveryFault([&] { return VeskSetSClassW(WPath("doc").c_str(), 7); },
                                      [&] { WriteFile(Path("doc"), before); },
                                      [&](ResultCode, faults::Point) { EXPECT_EQ(ReadFile(Path("doc")), before); },
                                      [&](faults::Point) {
                                          EXPECT_EQ(+HeaderOf(ReadFile(Path("doc"))).secretLevel, 7u);
                                      });
    EXPECT_GE(runs, 4u);
}

// An update waits for another operation that holds the file, and then
// updates the file that stands under the name, not the one that operation
// replaced. Windows replaces no name that is held open, so there the file
// stays the same one.
TEST_F(HeaderUpdateTest, UpdateWaitsForAnotherOperationAndFollowsTheName) {
    using namespace std::chrono_literals;
    const std::string first = Encrypted("doc");
    // The second file has 1000 more content bytes, so a result based on the wrong file already
    // fails the size test in OnlyFieldsChanged.
    const std::string second = Encrypted("next", 7000);
    for (bool level : {false, true}) {
        SCOPED_TRACE(level ? "VeskSetSClassW" : "VeskUpdateMinorFileIdW");
        // Both files are written anew in each round, because the update changes "doc" and the
        // rename uses up "next".
        WriteFile(Path("doc"), first);
        WriteFile(Path("next"), second);
        // The lock has to be held before the update starts, or the update could finish without
        // waiting.
        HeldFileLock held(Path("doc"));
        ASSERT_TRUE(held.held());
        auto update = std::async(std::launch::async, [&] {
            return level ? VeskSetSClassW(WPath("doc").c_str(), 7) : VeskUpdateMinorFileIdW(WPath("doc").c_str());
        });
        // Still running after 300 ms means that the update is blocked by the lock.
        EXPECT_EQ(update.wait_for(300ms), std::future_status::timeout);
#if defined(_WIN32)
        const std::string& standing = first;
#else
        // The name changes hands while the update is still waiting. A file it had opened earlier
        // under this name would now be the replaced one, so it must look the name up again once it
        // has the lock.
        ASSERT_EQ(rename(Path("next").c_str(), Path("doc").c_str()), 0);
        const std::string& standing = second;
#endif
        held.Release();
        ASSERT_EQ(update.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(update.get(), VESK_OK);
        const std::string after = ReadFile(Path("doc"));
        // Comparing with `standing` shows which file was updated: on POSIX the renamed one, on
        // Windows the original.
        EXPECT_TRUE(OnlyFieldsChanged(standing, after, level));
        EXPECT_NE(std::memcmp(HeaderOf(after).minorFileId, HeaderOf(standing).minorFileId, 16), 0);
    }
}

}  // namespace
}  // namespace zavik::test
