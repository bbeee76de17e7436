// File services on the real Win32 calls: share modes enforced within and
// between processes, moves that never replace, folder listings.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/platform.h"
#include "win32/win32_support.h"

namespace zavik::test {
namespace {

using namespace zavik::platform;

// Runs the platform file calls against real files in a folder of the test's own. SetUp fetches
// that folder once per test and Path turns a short name into a full UTF-16 path below it. Tests
// prepare and check contents with the WriteFile and ReadFile helpers, which take UTF-8 paths, and
// use the platform calls for the step under test. LastError is read right after the failing call,
// before another call can replace it. The listing test counts entries, so the folder must start
// empty. The last test needs no folder and checks the page allocator for secrets.
class Win32Files : public ::testing::Test {
protected:
    void SetUp() override { dir_ = Sandbox::Get().TestDir(); }
    std::u16string Path(const char* name) const { return U16(dir_ + "/" + name); }
    std::string dir_;
};

TEST_F(Win32Files, ShareModesAreEnforcedBetweenProcesses) {
    // The helper's exit code carries the result of its open: 0 for success, otherwise the Win32
    // error. The path is quoted so that spaces in it do not split the argument.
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
        // This open shares everything, so its own share mode cannot be the obstacle. The refusal
        // comes from the first handle, which shares reading only.
        EXPECT_FALSE(FileOpen(C16(path), kAccessWrite, kShareAll, Disposition::OpenExisting, second));
        EXPECT_EQ(LastError(), 32);
    }
    // The first handle closed with its block. The same write open now succeeds, which shows that
    // the 32 above came from the handle and not from the file.
    EXPECT_EQ(RunProcess(helper, L"open \"" + wide + L"\" w"), 0u);
    {
        File exclusive;
        ASSERT_TRUE(FileOpen(C16(path), kAccessRead, kShareNone, Disposition::OpenExisting, exclusive));
        // With nothing shared, even a reader is turned away.
        EXPECT_EQ(RunProcess(helper, L"open \"" + wide + L"\" r"), 32u);
    }
}

TEST_F(Win32Files, MoveNeverReplacesAnExistingTarget) {
    std::u16string from = Path("from.bin"), to = Path("to.bin");
    WriteFile(Utf8(from), "new");
    WriteFile(Utf8(to), "old");
    EXPECT_FALSE(MoveNoReplace(C16(from), C16(to)));
    EXPECT_EQ(LastError(), kErrorAlreadyExists);
    // A refused move must leave both files as they were, so the target and the source are both
    // read back.
    EXPECT_EQ(ReadFile(Utf8(to)), "old");
    EXPECT_EQ(ReadFile(Utf8(from)), "new");
    ASSERT_TRUE(FileDelete(C16(to)));
    // The same call succeeds once the target is gone, so the existing target was the only
    // obstacle.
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
    // The file is closed by now, so the refusal is about its existence and not about sharing.
    EXPECT_FALSE(FileOpen(C16(path), kAccessWrite, kShareAll, Disposition::CreateNew, again));
    EXPECT_EQ(LastError(), 80);  // ERROR_FILE_EXISTS
    // A folder is not a file.
    EXPECT_FALSE(FileOpen(C16(U16(dir_)), kAccessRead, kShareAll, Disposition::OpenExisting, again));
    // The same File object went through two failed opens, and these must leave it fit for a new
    // one.
    ASSERT_TRUE(FileOpen(C16(path), kAccessRead, kShareAll, Disposition::OpenExisting, again));
    uint64_t size = 0;
    ASSERT_TRUE(FileSize(again, &size));
    EXPECT_EQ(size, 6u);
    ASSERT_TRUE(FileSeek(again, 4));
    char buffer[8] = {};
    uint32_t got = 0;
    // Six bytes less the four skipped leave two. Asking for eight is still a success, with the
    // short count in got.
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
    // OpenAlways keeps the existing content. Without kOpenAppend the write would start at offset
    // 0, and the four bytes of the second line would replace the four of the first.
    ASSERT_TRUE(FileOpen(C16(path), kAccessWrite, kShareRead | kShareWrite, Disposition::OpenAlways, log,
                         kOpenAppend));
    ASSERT_TRUE(FileWrite(log, "two\n", 4));
    ASSERT_TRUE(FileClose(log));
    EXPECT_EQ(ReadFile(Utf8(path)), "one\ntwo\n");
}

// Write-back runs on a thread beside the writer: what was written arrives
// whole whether the writer flushes before closing or just closes.
TEST_F(Win32Files, WriteBackBesideTheWriterLosesNothing) {
    std::string block(1u << 20, '\0');
    for (bool flushFirst : {true, false}) {
        std::u16string path = Path(flushFirst ? "flushed.bin" : "closed.bin");
        File out;
        ASSERT_TRUE(FileOpen(C16(path), kAccessWrite, kShareNone, Disposition::CreateNew, out));
        std::string expected;
        for (int i = 0; i < 24; ++i) {
            // Each 1 MiB block gets its own letter, 'a' to 'x', so a lost or misplaced block
            // changes the result.
            std::fill(block.begin(), block.end(), static_cast<char>('a' + i));
            ASSERT_TRUE(FileWrite(out, block.data(), static_cast<uint32_t>(block.size())));
            // The range is the block just written: for i = 2 it starts at 2097152 and runs for
            // 1048576 bytes.
            ASSERT_TRUE(FileStartWriteBack(out, uint64_t(i) << 20, block.size()));
            expected += block;
        }
        if (flushFirst) {
            EXPECT_TRUE(FileFlush(out));
        }
        // The handle shares nothing, so it has to be closed before the file can be read back.
        ASSERT_TRUE(FileClose(out));
        // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 24 MiB.
        EXPECT_TRUE(ReadFile(Utf8(path)) == expected) << flushFirst;
    }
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
    // The two dot entries plus a.txt and sub.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, u".");
    EXPECT_EQ(entries[1].name, u"..");
    std::vector<std::u16string> rest = {entries[2].name, entries[3].name};
    // Only the dot entries have a fixed place; the rest are sorted because their order is not
    // promised.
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

TEST_F(Win32Files, FactsTimesAndIdentity) {
    std::u16string path = Path("facts.bin"), other = Path("other.bin");
    WriteFile(Utf8(path), "12345");
    WriteFile(Utf8(other), "x");
    File file;
    ASSERT_TRUE(FileOpen(C16(path), kAccessReadWrite, kShareAll, Disposition::OpenExisting, file));
    FileFacts byHandle, byPath, ofOther;
    ASSERT_TRUE(FileQuery(file, &byHandle));
    ASSERT_TRUE(PathQuery(C16(path), &byPath));
    ASSERT_TRUE(PathQuery(C16(other), &ofOther));
    // Identity must agree whether the facts were taken from an open handle or from a path.
    EXPECT_TRUE(byHandle.SameFile(byPath));
    EXPECT_FALSE(byHandle.SameFile(ofOther));
    EXPECT_EQ(byHandle.size, 5u);
    EXPECT_EQ(byHandle.links, 1u);
    // Times round to FILETIME's 100 ns and come back as set.
    const int64_t access = 1600000000123456700, modify = 1500000000987654300;
    ASSERT_TRUE(FileSetTimes(file, access, modify));
    ASSERT_TRUE(FileQuery(file, &byHandle));
    EXPECT_EQ(byHandle.accessTime, access);
    EXPECT_EQ(byHandle.modifyTime, modify);
    EXPECT_FALSE(PathQuery(C16(Path("missing")), &byPath));
    EXPECT_EQ(LastError(), 2);
}

TEST_F(Win32Files, LocksMeetOnlyOtherLockers) {
    std::u16string path = Path("locked.bin");
    WriteFile(Utf8(path), "data");
    File a, b;
    ASSERT_TRUE(FileOpen(C16(path), kAccessRead, kShareAll, Disposition::OpenExisting, a));
    ASSERT_TRUE(FileOpen(C16(path), kAccessRead, kShareAll, Disposition::OpenExisting, b));
    ASSERT_TRUE(FileLock(a, true, 0));
    uint64_t start = GetTickCount64();
    // A shared request against the exclusive lock waits out its 200 ms and then fails. Both
    // handles belong to this process, so the lock is held per handle.
    EXPECT_FALSE(FileLock(b, false, 200));
    EXPECT_EQ(LastError(), kErrorLocked);
    // The bound is below 200 because the tick count advances in coarse steps.
    EXPECT_GE(GetTickCount64() - start, 150u);
    // The lock is past the end of the file: reading is not disturbed.
    char buffer[8];
    uint32_t got = 0;
    ASSERT_TRUE(FileRead(b, buffer, sizeof buffer, &got));
    EXPECT_EQ(got, 4u);
    ASSERT_TRUE(FileClose(a));  // closing releases it
    // With no waiting time allowed, this passes only if the lock is already free.
    EXPECT_TRUE(FileLock(b, false, 0));
    File c;
    ASSERT_TRUE(FileOpen(C16(path), kAccessRead, kShareAll, Disposition::OpenExisting, c));
    EXPECT_TRUE(FileLock(c, false, 0));  // shared locks coexist
}

TEST_F(Win32Files, OnlyRegularFilesOpen) {
    std::u16string pipe = UniqueName(u"\\\\.\\pipe\\ZavikNotAFile");
    // The pipe must exist during the open, otherwise the failure would be a missing name instead
    // of the wrong kind of object.
    HANDLE server = CreateNamedPipeW(W(pipe), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 512, 512, 0,
                                     nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    File file;
    EXPECT_FALSE(FileOpen(C16(pipe), kAccessRead, kShareAll, Disposition::OpenExisting, file));
    EXPECT_EQ(LastError(), kErrorNotRegular);
    EXPECT_FALSE(file.IsOpen());
    CloseHandle(server);
}

TEST(Win32Memory, SecretPagesAreZeroedAndWholePages) {
    auto* block = static_cast<uint8_t*>(AllocSecret(100));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u);
    // Only 100 bytes were requested, yet the whole page of 4096 must read as zero.
    for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(block[i], 0) << i;
    block[4095] = 1;  // the whole page is usable
    MEMORY_BASIC_INFORMATION info{};
    ASSERT_NE(VirtualQuery(block, &info, sizeof info), 0u);
    EXPECT_EQ(info.Type, static_cast<DWORD>(MEM_PRIVATE));
    // The block begins its own region of private pages and is not carved out of a larger
    // allocation.
    EXPECT_EQ(info.AllocationBase, block);
    // The size passed is the one requested, not the rounded page size.
    FreeSecret(block, 100);
}

}  // namespace
}  // namespace zavik::test
