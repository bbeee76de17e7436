// File services on the real Win32 calls: share modes enforced within and
// between processes, moves that never replace, folder listings.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "win32/win32_support.h"

namespace zavik::test {
namespace {

using namespace zavik::platform;

class Win32Files : public ::testing::Test {
protected:
    void SetUp() override { dir_ = Sandbox::Get().TestDir(); }
    std::u16string Path(const char* name) const { return U16(dir_ + "/" + name); }
    std::string dir_;
};

TEST_F(Win32Files, ShareModesAreEnforcedBetweenProcesses) {
    std::u16string path = Path("held.bin");
    WriteFile(Utf8(path), "content");
    const std::wstring helper = BesideMe(L"win_helper.exe");
    std::wstring wide(W(path));
    {
        File held;
        ASSERT_TRUE(FileOpen(C16(path), kAccessRead, kShareRead, Disposition::OpenExisting, held));
        // Another process may read beside a reader that shares reading, but
        // not write: ERROR_SHARING_VIOLATION.
        EXPECT_EQ(RunProcess(helper, L"open \"" + wide + L"\" r"), 0u);
        EXPECT_EQ(RunProcess(helper, L"open \"" + wide + L"\" w"), 32u);
        // The same holds inside the process.
        File second;
        EXPECT_FALSE(FileOpen(C16(path), kAccessWrite, kShareAll, Disposition::OpenExisting, second));
        EXPECT_EQ(LastError(), 32);
    }
    EXPECT_EQ(RunProcess(helper, L"open \"" + wide + L"\" w"), 0u);
    {
        File exclusive;
        ASSERT_TRUE(FileOpen(C16(path), kAccessRead, kShareNone, Disposition::OpenExisting, exclusive));
        EXPECT_EQ(RunProcess(helper, L"open \"" + wide + L"\" r"), 32u);
    }
}

TEST_F(Win32Files, MoveNeverReplacesAnExistingTarget) {
    std::u16string from = Path("from.bin"), to = Path("to.bin");
    WriteFile(Utf8(from), "new");
    WriteFile(Utf8(to), "old");
    EXPECT_FALSE(MoveNoReplace(C16(from), C16(to)));
    EXPECT_EQ(LastError(), kErrorAlreadyExists);
    EXPECT_EQ(ReadFile(Utf8(to)), "old");
    EXPECT_EQ(ReadFile(Utf8(from)), "new");
    ASSERT_TRUE(FileDelete(C16(to)));
    EXPECT_TRUE(MoveNoReplace(C16(from), C16(to)));
    EXPECT_EQ(ReadFile(Utf8(to)), "new");
    EXPECT_FALSE(PathExists(C16(from)));
}

TEST_F(Win32Files, DispositionsAndErrors) {
    std::u16string path = Path("d.bin");
    File file;
    EXPECT_FALSE(FileOpen(C16(path), kAccessRead, kShareAll, Disposition::OpenExisting, file));
    EXPECT_EQ(LastError(), 2);  // ERROR_FILE_NOT_FOUND
    ASSERT_TRUE(FileOpen(C16(path), kAccessReadWrite, kShareAll, Disposition::CreateNew, file));
    ASSERT_TRUE(FileWrite(file, "abcdef", 6));
    ASSERT_TRUE(FileClose(file));
    File again;
    EXPECT_FALSE(FileOpen(C16(path), kAccessWrite, kShareAll, Disposition::CreateNew, again));
    EXPECT_EQ(LastError(), 80);  // ERROR_FILE_EXISTS
    // A folder is not a file.
    EXPECT_FALSE(FileOpen(C16(U16(dir_)), kAccessRead, kShareAll, Disposition::OpenExisting, again));
    ASSERT_TRUE(FileOpen(C16(path), kAccessRead, kShareAll, Disposition::OpenExisting, again));
    uint64_t size = 0;
    ASSERT_TRUE(FileSize(again, &size));
    EXPECT_EQ(size, 6u);
    ASSERT_TRUE(FileSeek(again, 4));
    char buffer[8] = {};
    uint32_t got = 0;
    ASSERT_TRUE(FileRead(again, buffer, sizeof buffer, &got));
    EXPECT_EQ(std::string(buffer, got), "ef");
    // Nothing was written through a read handle, so there is nothing to
    // flush (FlushFileBuffers itself refuses such a handle).
    EXPECT_TRUE(FileFlush(again));
    EXPECT_TRUE(FlushDirectory(C16(U16(dir_))));
}

TEST_F(Win32Files, AppendWritesLandAtTheEnd) {
    std::u16string path = Path("log.txt");
    WriteFile(Utf8(path), "one\n");
    File log;
    ASSERT_TRUE(FileOpen(C16(path), kAccessWrite, kShareRead | kShareWrite, Disposition::OpenAlways, log,
                         kOpenAppend));
    ASSERT_TRUE(FileWrite(log, "two\n", 4));
    ASSERT_TRUE(FileClose(log));
    EXPECT_EQ(ReadFile(Utf8(path)), "one\ntwo\n");
}

TEST_F(Win32Files, OwnerOnlyFilesAndFoldersAreUsableByTheOwner) {
    std::u16string folder = Path("private");
    ASSERT_TRUE(MakeDirectory(C16(folder), true));
    EXPECT_FALSE(MakeDirectory(C16(folder)));
    EXPECT_EQ(LastError(), kErrorAlreadyExists);
    std::u16string path = folder + u"\\secret.bin";
    File file;
    ASSERT_TRUE(FileOpen(C16(path), kAccessWrite, kShareNone, Disposition::CreateNew, file, kOpenOwnerOnly));
    ASSERT_TRUE(FileWrite(file, "k", 1));
    ASSERT_TRUE(FileClose(file));
    EXPECT_EQ(ReadFile(Utf8(path)), "k");
}

TEST_F(Win32Files, ListingStartsWithDotEntries) {
    WriteFile(dir_ + "/a.txt", "a");
    ASSERT_TRUE(MakeDirectory(C16(Path("sub"))));
    std::vector<DirEntry> entries;
    ASSERT_TRUE(ListDirectory(C16(U16(dir_)), entries));
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, u".");
    EXPECT_EQ(entries[1].name, u"..");
    std::vector<std::u16string> rest = {entries[2].name, entries[3].name};
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest[0], u"a.txt");
    EXPECT_EQ(rest[1], u"sub");
    EXPECT_FALSE(ListDirectory(C16(Path("missing")), entries));
    FileAttributes attributes;
    ASSERT_TRUE(GetAttributes(C16(Path("a.txt")), &attributes));
    EXPECT_FALSE(attributes.directory);
    EXPECT_EQ(attributes.size, 1u);
    ASSERT_TRUE(GetAttributes(C16(Path("sub")), &attributes));
    EXPECT_TRUE(attributes.directory);
}

}  // namespace
}  // namespace zavik::test
